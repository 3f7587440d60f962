#!/usr/bin/env bash
# Installs playwright-core (the browser driver of the page tests) into DEST,
# a folder of the build tree, with the machine's npm. Nothing is installed
# when DEST already holds the pinned version. Debian's npm is installed first
# when the machine has none (playwright-core needs no browser download: the
# tests drive Debian's /usr/bin/chromium).
#   install_playwright.sh DEST
set -euo pipefail
dest=$1
version=1.58.2
have=$(node -p "require('$dest/node_modules/playwright-core/package.json').version" 2>/dev/null || true)
if [[ $have == "$version" ]]; then
  exit 0
fi
if ! command -v npm >/dev/null; then
  as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }
  echo "install_playwright: installing Debian's npm" >&2
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -q --no-install-recommends npm >&2
fi
mkdir -p "$dest"
# No lock file and no audit: the one package is pinned here and has no
# dependencies of its own.
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --prefix "$dest" --no-save --no-package-lock --no-audit --no-fund \
  --loglevel=error "playwright-core@$version" >&2
node -p "require('$dest/node_modules/playwright-core/package.json').version"
