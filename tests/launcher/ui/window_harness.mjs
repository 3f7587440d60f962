// The real vellgate in a release folder of its own, under an Xvfb server of
// its own, driven through WebKitWebDriver (the WebDriver service for
// WebKitGTK programs, which starts vellgate with --automation). The folder
// dialog, a GTK window outside the page, is driven with xdotool. Everything
// lives under one temporary folder that the test removes again.
import {spawn, execFileSync} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const T = {timeout: 240000};
export const ARTEFACTS = process.env.ARTEFACT_DIR;

export const need = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run through ctest)`);
  return v;
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits (`bound` ms at most) until `probe` answers something truthy.
export async function until(probe, what, bound = 30000) {
  const end = Date.now() + bound;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(50);
  }
}

function startXvfb(log) {
  return new Promise((resolve, reject) => {
    const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp', '-noreset'],
      {stdio: ['ignore', log, log, 'pipe']});
    let text = '';
    x.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve({proc: x, display: ':' + text.trim()});
    });
    x.on('exit', (code) => reject(new Error('Xvfb ended with ' + code)));
  });
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const {port} = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A release folder: vellgate copied (it finds its folder through its own
// executable), the runtime and the build tools linked in.
export function makeRelease(root, {runtime, generator, headers}) {
  const rel = path.join(root, 'release');
  fs.mkdirSync(path.join(rel, 'corvgen'), {recursive: true});
  fs.copyFileSync(need('VELLGATE'), path.join(rel, 'vellgate'));
  fs.chmodSync(path.join(rel, 'vellgate'), 0o755);
  fs.symlinkSync(runtime, path.join(rel, 'vellrun'));
  if (generator) fs.symlinkSync(generator, path.join(rel, 'corvgen', 'corvgen'));
  else fs.writeFileSync(path.join(rel, 'corvgen', 'corvgen'), '');
  if (headers) fs.symlinkSync(headers, path.join(rel, 'gamelib-src'));
  else {
    fs.mkdirSync(path.join(rel, 'gamelib-src'));
    fs.writeFileSync(path.join(rel, 'gamelib-src', 'cpu.h'), '');
  }
  return rel;
}

export async function startWindow({root, rel, env = {}}) {
  const log = fs.openSync(path.join(root, 'window.log'), 'a');
  const x = await startXvfb(log);
  const home = path.join(root, 'home');
  fs.mkdirSync(home, {recursive: true});
  const port = await freePort();
  const driverEnv = {
    ...process.env,
    DISPLAY: x.display,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_RUNTIME_DIR: root,
    NO_AT_BRIDGE: '1',
    GTK_USE_PORTAL: '0',
    GSETTINGS_BACKEND: 'memory',
    // The browser's helper processes would write Mesa's shader cache into the
    // home folder, and go on writing it for a while after the window is gone.
    MESA_SHADER_CACHE_DISABLE: 'true',
    MESA_GLSL_CACHE_DISABLE: 'true',
    ...env,
  };
  delete driverEnv.WAYLAND_DISPLAY;
  // The driver leads a process group of its own, which the browser and its
  // helper processes join, so that closing ends all of them.
  const driver = spawn('WebKitWebDriver', ['--port=' + port],
    {env: driverEnv, stdio: ['ignore', log, log], detached: true});
  const base = `http://127.0.0.1:${port}`;
  const w = {root, rel, display: x.display, env: driverEnv, log: path.join(root, 'window.log')};

  async function wd(method, p, body) {
    const r = await fetch(base + p, {method, headers: {'content-type': 'application/json'},
      body: body === undefined ? undefined : JSON.stringify(body)});
    const j = await r.json();
    if (j.value && j.value.error) throw new Error(`${method} ${p}: ${j.value.error} ${j.value.message}`);
    return j.value;
  }
  await until(async () => {
    try { return (await wd('GET', '/status')).ready; } catch { return false; }
  }, 'WebKitWebDriver');
  const session = await wd('POST', '/session', {capabilities: {alwaysMatch: {'webkitgtk:browserOptions':
    {binary: path.join(rel, 'vellgate'), args: ['--automation']}}}});
  const s = `/session/${session.sessionId}`;

  w.exec = (script, ...args) => wd('POST', s + '/execute/sync', {script, args});
  // The script's last argument is the callback that ends it.
  w.execAsync = (script, ...args) => wd('POST', s + '/execute/async', {script, args});
  // Posts one request as the page's script does and returns the answer.
  w.post = (message) => w.execAsync(
    `const done = arguments[arguments.length - 1];
     window.webkit.messageHandlers.vellgate.postMessage(arguments[0]).then((v) => done(JSON.parse(v)), (e) => done({thrown: String(e)}));`,
    typeof message === 'string' ? message : JSON.stringify(message));
  w.url = () => wd('GET', s + '/url');
  w.find = async (css) => Object.values(await wd('POST', s + '/element', {using: 'css selector', value: css}))[0];
  w.click = async (css) => wd('POST', `${s}/element/${await w.find(css)}/click`, {});
  w.text = (css) => w.exec('const e = document.querySelector(arguments[0]); return e ? e.textContent : null;', css);
  w.waitText = (css, want, bound) => until(async () => (await w.text(css)) === want, `${css} to read "${want}"`, bound);
  w.shot = async (name) => {
    if (!ARTEFACTS) return;
    fs.mkdirSync(ARTEFACTS, {recursive: true});
    // Software rendering under Xvfb paints behind the page: wait until two
    // frames with the current state were drawn.
    await w.execAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(0)));');
    await sleep(400);
    const png = await wd('GET', s + '/screenshot');
    fs.writeFileSync(path.join(ARTEFACTS, `window-${name}.png`), Buffer.from(png, 'base64'));
  };
  w.x = (cmd, ...args) => execFileSync(cmd, args, {env: driverEnv, encoding: 'utf8'});
  // The X window of a title, once it is mapped.
  w.windowOf = (title) => until(() => {
    try {
      return w.x('xdotool', 'search', '--onlyvisible', '--name', '^' + title + '$').trim().split('\n')[0];
    } catch { return null; }
  }, `a window titled "${title}"`);
  // Chooses `folder` in the open folder dialog, or cancels it (folder null).
  w.answerDialog = async (folder) => {
    const id = await w.windowOf('Folder with your extracted exefs and romfs');
    await until(() => {
      try { w.x('xdotool', 'windowfocus', '--sync', id); return true; } catch { return false; }
    }, 'the dialog to take focus');
    if (folder === null) {
      w.x('xdotool', 'key', '--clearmodifiers', 'Escape');
    } else {
      w.x('xdotool', 'key', '--clearmodifiers', 'ctrl+l');
      await sleep(200);
      // The folder's path with a closing slash, then Return, selects it.
      w.x('xdotool', 'type', '--clearmodifiers', '--delay', '5', folder + '/');
      await sleep(300);
      w.x('xdotool', 'key', '--clearmodifiers', 'Return');
    }
    await until(() => {
      try { w.x('xdotool', 'search', '--onlyvisible', '--name', '^Folder with your extracted'); return false; } catch { return true; }
    }, 'the dialog to close');
  };
  w.close = async () => {
    try { await wd('DELETE', s); } catch { /* the window may already be closed */ }
    await endGroup(driver.pid);
    x.proc.kill();
    await Promise.all([driver, x.proc].map((p) => (p.exitCode !== null || p.signalCode ? null
      : new Promise((r) => p.once('exit', r)))));
    fs.closeSync(log);
  };
  return w;
}

// Whether a process of the group still runs; a zombie that nobody has
// reaped yet no longer writes anything.
function groupAlive(pgid) {
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    let stat;
    try { stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8'); } catch { continue; }
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(f[2]) === pgid && f[0] !== 'Z') return true;
  }
  return false;
}

// Ends a process group: asks, then, after 10 s, forces.
async function endGroup(pgid) {
  try { process.kill(-pgid, 'SIGTERM'); } catch { return; }
  const end = Date.now() + 10000;
  while (groupAlive(pgid) && Date.now() < end) await sleep(50);
  if (!groupAlive(pgid)) return;
  try { process.kill(-pgid, 'SIGKILL'); } catch { return; }
  const hard = Date.now() + 5000;
  while (groupAlive(pgid) && Date.now() < hard) await sleep(50);
}

export function tempRoot() {
  const base = process.env.TMPDIR || os.tmpdir();
  return fs.mkdtempSync(path.join(base, 'vellgate-window-'));
}

// The browser's helper processes end a moment after the window and may still
// write their shader cache into the home folder meanwhile, so a folder that
// fills again while it is removed is removed again.
export function removeRoot(root) {
  fs.rmSync(root, {recursive: true, force: true, maxRetries: 20, retryDelay: 100});
}
