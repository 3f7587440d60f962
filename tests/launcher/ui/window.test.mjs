// The real vellgate under Xvfb with the fake runtime: the window's size and
// frame, the page from the embedded assets, calls that go to the core and
// back, the folder dialog, the content-security policy, and the requests,
// addresses and windows the launcher refuses.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {T, need, until, makeRelease, startWindow, tempRoot, removeRoot} from './window_harness.mjs';

let root, fake, w, game;

before(async () => {
  root = tempRoot();
  fake = path.join(root, 'fake');
  fs.mkdirSync(fake);
  fs.writeFileSync(path.join(fake, 'status.script'), 'out none\n');
  fs.writeFileSync(path.join(fake, 'check.script'), 'out ok\n');
  // A folder whose name is markup: the page must show it as text.
  game = path.join(root, 'games', '<i>my</i> copy & "co"');
  fs.mkdirSync(game, {recursive: true});
  const rel = makeRelease(root, {runtime: need('FAKE_VELLRUN')});
  w = await startWindow({root, rel, env: {FAKE_DIR: fake}});
  await w.waitText('#view .btn.big', 'Select game folder');
});

after(async () => {
  if (w) await w.close();
  if (process.exitCode) console.log(fs.readFileSync(path.join(root, 'window.log'), 'utf8'));
  removeRoot(root);
});

const checks = () => fs.readdirSync(fake).filter((f) => f.startsWith('run-check-'));

test('the window opens at 1040 × 600, centred, without a frame, and no smaller than 900 × 480', T, async () => {
  const id = await w.windowOf('Vellmark Zazere');
  const info = w.x('xwininfo', '-id', id);
  const field = (name) => Number(new RegExp(name + ':\\s+(-?\\d+)').exec(info)[1]);
  assert.deepEqual([field('Width'), field('Height')], [1040, 600]);
  // The screen is 1600 × 1000.
  assert.deepEqual([field('Absolute upper-left X'), field('Absolute upper-left Y')], [280, 200]);
  const props = w.x('xprop', '-id', id);
  assert.match(props, /program specified minimum size: 900 by 480/);
  assert.doesNotMatch(props, /program specified maximum size/);
  // Motif hints: flags 0x2 (decorations given), decorations 0.
  assert.match(props, /_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x0, 0x0/);
  assert.match(props, /WM_WINDOW_ROLE\(STRING\) = "main"/);
  const iconProp = w.x('xprop', '-len', '2000000', '-id', id, '_NET_WM_ICON');
  const icons = [...iconProp.matchAll(/Icon \((\d+) x (\d+)\)/g)].map((m) => m[1] + 'x' + m[2]);
  assert.deepEqual(icons, ['16x16', '24x24', '32x32', '48x48', '64x64', '256x256']);
  await w.shot('home');
});

test('the page is the one in the program, with its style sheet and script', T, async () => {
  assert.equal(await w.url(), 'vellgate://app/index.html');
  const page = await w.exec(`return {
    title: document.title,
    sheets: [...document.styleSheets].map((s) => s.href),
    background: getComputedStyle(document.body).backgroundColor,
    art: getComputedStyle(document.querySelector('#bg .art')).backgroundImage.startsWith('url("data:image/svg+xml;base64,'),
    nav: [...document.querySelectorAll('#nav .nav-item')].map((b) => b.textContent),
    scripts: [...document.scripts].map((s) => s.src),
  }`);
  assert.deepEqual(page, {
    title: 'Vellmark Zazere',
    sheets: ['vellgate://app/assets/style.css'],
    background: 'rgb(28, 18, 48)',
    art: true,
    nav: ['Home', 'Set up', 'Settings', 'About'],
    scripts: ['vellgate://app/assets/app.js'],
  });
  // An address that is not among the assets does not load.
  const missing = await w.execAsync(`const done = arguments[0]; const i = new Image();
    i.onload = () => done('loaded'); i.onerror = () => done('failed'); i.src = '/assets/missing.png';`);
  assert.equal(missing, 'failed');
});

test('calls reach the core and come back', T, async () => {
  // The status record: the work folder is the release folder.
  await w.click('#nav [data-page="about"]');
  await w.waitText('#view .card code', fs.realpathSync(w.rel));
  // A command answered with an error text, shown in the toast.
  await w.click('#view button[data-act="open-game-log"]');
  await w.waitText('#toast', path.join(fs.realpathSync(w.rel), 'game.log') + ' does not exist yet.');
  // A command that changes a file, seen again through the record.
  await w.click('#nav [data-page="settings"]');
  await w.click('[data-key="fullscreen"]');
  await until(() => {
    const ini = path.join(w.rel, 'corvhost.ini');
    return fs.existsSync(ini) && /^fullscreen\s*=\s*1$/m.test(fs.readFileSync(ini, 'utf8'));
  }, 'corvhost.ini to hold fullscreen = 1');
  await until(() => w.exec('return document.querySelector("[data-key=fullscreen]").checked'), 'the box checked');
  await w.shot('settings');
});

test('the folder dialog hands the chosen folder to the core; closing it hands nothing', T, async () => {
  await w.click('#nav [data-page="home"]');
  await w.click('#view .btn.big');
  await w.answerDialog(game);
  await until(() => checks().length === 1, 'the runtime to check the folder');
  const record = fs.readFileSync(path.join(fake, checks()[0]), 'utf8');
  assert.ok(record.includes(game), 'the check names the chosen folder');
  // The folder is kept once the check has answered.
  await w.waitText('#view .btn.big', 'Set up');
  assert.equal(fs.readFileSync(path.join(w.rel, 'game-folder.txt'), 'utf8').trim(), game);

  await w.click('#nav [data-page="setup"]');
  await w.waitText('#view section.step code', game);
  assert.equal(await w.exec('return document.querySelectorAll("#view i").length'), 0);
  await w.shot('setup-markup-folder');

  await w.click('#view section.step button[data-act="pick"]');
  await w.answerDialog(null);
  // The page would call set_game_dir at once; give it time to, then check.
  await w.exec('return 0');
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(checks().length, 1);
});

// The page in the real window at its smallest size: a refused pick's message
// lies over no control, and a click on the main button while it shows
// reaches the button (WebDriver clicks at the element's centre and is
// refused when something else is there).
test('at 900 × 480 a refused folder\'s message leaves every control free', T, async () => {
  const id = await w.windowOf('Vellmark Zazere');
  w.x('xdotool', 'windowsize', id, '900', '480');
  await until(() => w.exec('return innerWidth === 900 && innerHeight === 480'), 'the page at 900 × 480');
  await w.click('#nav [data-page="home"]');
  fs.writeFileSync(path.join(fake, 'check.script'), 'out failed version\nexit 1\n');
  await w.exec('document.querySelector("#view .btn.big").setAttribute("data-act", "pick"); return 0;');
  await w.click('#view .btn.big');
  await w.answerDialog(game);
  await until(() => w.exec('return document.getElementById("toast").classList.contains("show")'), 'the message');
  await new Promise((r) => setTimeout(r, 400));
  const covered = await w.exec(`const t = document.getElementById('toast').getBoundingClientRect();
    const hit = [];
    for (const e of document.querySelectorAll('button, select, input')) {
      const r = e.getBoundingClientRect();
      if (!r.width || !r.height) continue;
      if (r.left < t.right && t.left < r.right && r.top < t.bottom && t.top < r.bottom) hit.push(e.textContent || e.id);
    }
    return {hit, toast: [t.left, t.top, t.width, t.height]};`);
  assert.deepEqual(covered.hit, [], 'the message at ' + JSON.stringify(covered.toast));
  await w.shot('small-refused');
  // While the message shows, the main button leads to the Set up page (an
  // action without a command): the click reached it.
  await w.exec('document.querySelector("#view .btn.big").setAttribute("data-act", "go-setup"); return 0;');
  await w.click('#view .btn.big');
  await until(() => w.exec('return document.body.getAttribute("data-page") === "setup"'), 'the click to reach the button');
  assert.equal(await w.exec('return document.getElementById("toast").classList.contains("show")'), true);
  fs.writeFileSync(path.join(fake, 'check.script'), 'out ok\n');
  w.x('xdotool', 'windowsize', id, '1040', '600');
});

test('the content-security policy blocks inline script', T, async () => {
  const result = await w.execAsync(`const done = arguments[0];
    const seen = [];
    document.addEventListener('securitypolicyviolation', (e) => seen.push(e.violatedDirective));
    const s = document.createElement('script');
    s.textContent = 'window.__inline = 1';
    document.head.appendChild(s);
    const box = document.createElement('div');
    box.innerHTML = '<img src="/assets/missing.png" onerror="window.__handler = 1">';
    document.body.appendChild(box);
    const d = document.createElement('script');
    d.src = 'data:text/javascript,window.__data=1';
    document.head.appendChild(d);
    setTimeout(() => done({inline: window.__inline, handler: window.__handler, data: window.__data, seen}), 300);`);
  // WebDriver answers an undefined value as null.
  assert.deepEqual([result.inline, result.handler, result.data], [null, null, null]);
  assert.ok(result.seen.length >= 3, 'each blocked script is reported: ' + JSON.stringify(result.seen));
});

test('the launcher refuses what the page may not ask', T, async () => {
  const refused = [
    [{kind: 'window', op: 'set_title'}, 'The window operation "set_title" is not allowed.'],
    [{kind: 'dialog', op: 'save'}, 'The dialog "save" is not allowed.'],
    [{kind: 'call', cmd: 'Status'}, 'unknown command Status'],
    [{kind: 'shell', op: 'execute', program: 'sh'}, 'The request kind "shell" is not allowed.'],
    ['not json', 'The request is not a JSON object.'],
  ];
  for (const [message, why] of refused) assert.deepEqual(await w.post(message), {ok: false, value: why});
  const wrongType = await w.post({kind: 'call', cmd: 'start_setup', args: {codeOnly: 'yes'}});
  assert.equal(wrongType.ok, false);
  assert.match(wrongType.value, /codeOnly/);
  const answered = await w.execAsync(`const done = arguments[0];
    window.webkit.messageHandlers.vellgate.postMessage(12).then((v) => done(JSON.parse(v)), (e) => done(String(e)));`);
  assert.deepEqual(answered, {ok: false, value: 'The request is not a JSON text.'});
  const ok = await w.post({kind: 'call', cmd: 'dismiss_crash'});
  assert.deepEqual(ok, {ok: true, value: null});

  // Navigation away from the assets and new windows are refused.
  const windows = () => w.x('xdotool', 'search', '--onlyvisible', '--name', '.').trim().split('\n').length;
  const before = windows();
  const logged = (re) => until(() => re.test(fs.readFileSync(w.log, 'utf8')), String(re));
  await w.exec('location.href = "data:text/html,<p>elsewhere</p>"; return 0;');
  await logged(/refused to open data:text\/html/);
  for (const away of ['http://127.0.0.1:9/', 'file:///etc/hostname']) {
    await w.exec('location.href = arguments[0]; return 0;', away);
  }
  const opened = await w.exec('return window.open("vellgate://app/index.html") === null;');
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await w.url(), 'vellgate://app/index.html');
  assert.equal(opened, true);
  assert.equal(windows(), before, 'no new window');
});

test('the close button closes the window and ends vellgate', T, async () => {
  const id = await w.windowOf('Vellmark Zazere');
  const pid = Number(w.x('xdotool', 'getwindowpid', id).trim());
  assert.ok(pid > 0);
  // The window may be gone before WebDriver answers the click.
  await w.click('#win-close').catch(() => {});
  await until(() => {
    // Gone, or a zombie that WebKitWebDriver has not reaped yet.
    try { return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1][0] === 'Z'; } catch { return true; }
  }, 'vellgate to end');
});

test('without a display the launcher stops with "launcher failed to start"', T, async () => {
  const env = {...w.env, FAKE_DIR: fake};
  delete env.DISPLAY;
  const run = spawnSync(path.join(w.rel, 'vellgate'), [], {env, encoding: 'utf8', timeout: 60000});
  assert.equal(run.status, 1);
  // The display it could not open is named, with what to do.
  assert.match(run.stderr, /^launcher failed to start: no display is set \(neither DISPLAY nor WAYLAND_DISPLAY\)$/m);
  assert.match(run.stderr, /set DISPLAY to a display that is running/);
});
