#!/usr/bin/env bash
# scripts/build hands VELL_DEPS to CMake: configured with a dependency tree
# that does not exist, a tree fails on SDL3 instead of quietly using the
# checkout's build/deps.
set -u
top=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/vell-build-deps-XXXXXX") || exit 1
trap 'rm -rf -- "$dir"' EXIT
out=$(VELL_DEPS="$dir/no-deps" VELL_BUILD_DIR="$dir/tree" bash "$top/scripts/build" --target help 2>&1)
code=$?
if [[ $code == 0 ]]; then
  echo "scripts/build ignored VELL_DEPS: a tree configured with a missing dependency tree"
  exit 1
fi
if ! grep -q "SDL3" <<<"$out"; then
  echo "configuring failed, but not for want of SDL3:"
  tail -n 20 <<<"$out"
  exit 1
fi
echo "VELL_DEPS reached CMake: configuring without SDL3 failed as it should"
