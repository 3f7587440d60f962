// The player's whole road in the real vellgate with the real runtime: choose
// the synthetic test game's folder, set it up, play it until its window is
// closed; what the page shows at each step, and a launcher at rest at the
// end. It needs the runtime's setup command line and the stand-in generator
// beside vellrun; a tree without them skips this test (exit 77).
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {T, need, until, makeRelease, startWindow, tempRoot, removeRoot, ARTEFACTS} from './window_harness.mjs';

const build = need('BUILD_DIR');
const generator = path.join(build, 'runtime', 'corvgen', 'corvgen');
const headers = path.join(build, 'runtime', 'gamelib-src');
if (!fs.existsSync(generator) || !fs.existsSync(path.join(headers, 'cpu.h'))) {
  console.log(`# SKIP: this tree's runtime has no setup command line (no ${generator})`);
  process.exit(77);
}

let root, w, gameShot;
const seen = [];  // what the page showed, in order, without repeats

before(async () => {
  root = tempRoot();
  const rel = makeRelease(root, {runtime: need('VELLRUN'), generator, headers});
  if (ARTEFACTS) fs.mkdirSync(ARTEFACTS, {recursive: true});
  gameShot = path.join(ARTEFACTS || root, 'window-flow-game.png');
  // The game the launcher starts inherits its environment: the test game's
  // scene plays until its window is closed, and the runtime saves one frame.
  w = await startWindow({root, rel, env: {TESTGAME_SCENARIO: 'scene', CORVHOST_WINDOW_SHOT: '30',
    CORVHOST_SHOT_PATH: gameShot}});
});

after(async () => {
  if (w) await w.close();
  if (process.exitCode) {
    console.log(fs.readFileSync(path.join(root, 'window.log'), 'utf8'));
    for (const f of ['setup.log', 'game.log']) {
      const p = path.join(root, 'release', f);
      if (fs.existsSync(p)) console.log(`--- ${f}\n` + fs.readFileSync(p, 'utf8'));
    }
  }
  removeRoot(root);
});

// The Home page's main button and task bar as the player sees them now.
async function home() {
  const s = await w.exec(`const b = document.querySelector('#view .btn.big');
    const t = document.querySelector('#view .task-msg');
    const c = document.querySelector('#view .crash .bad');
    const d = document.querySelector('#view .detail');
    return {button: b ? b.textContent : null, task: t ? t.textContent : null,
      crash: c ? c.textContent : null, detail: d ? d.textContent : null};`);
  const line = [s.button, s.task, s.crash, s.detail].filter(Boolean).join(' | ');
  if (seen[seen.length - 1] !== line) seen.push(line);
  return s;
}

// The game the launcher started: the runtime with --play in the release folder.
function gamePid() {
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      if (args.includes('--play') && fs.realpathSync(`/proc/${pid}/cwd`) === fs.realpathSync(w.rel)) return Number(pid);
    } catch { /* gone meanwhile */ }
  }
  return null;
}

// Whether the page's message line is out of sight: the page hides it by
// itself (its time ran out, or the folder it was about was replaced), then
// fades it out.
const messageHidden = () => w.exec(`const t = document.getElementById('toast');
  return !t.classList.contains('show') && getComputedStyle(t).visibility === 'hidden';`);

// Captures a step of the road. A step that has no message of its own is
// captured once the message of the step before has gone from the page, so the
// capture shows this step and not what the last one said.
async function shot(name, {message = false} = {}) {
  if (!message) await until(messageHidden, `the message line to go before the capture of ${name}`, 20000);
  await w.shot(name);
  assert.equal(await messageHidden(), !message, `the capture of ${name} ${message ? 'lacks its' : 'shows a'} message`);
}

const homeReads = (label, bound) => until(async () => (await home()).button === label, `the main button "${label}"`, bound);

// A copy of the test game with its code cut to nothing, then one without its
// sdk: the runtime refuses each, and the page names the file that is wrong
// rather than calling the files another game's.
test('a game folder with damaged or missing code is refused by naming the file', T, async () => {
  await homeReads('Select game folder');
  const cases = [
    {name: 'damaged', file: 'main', said: 'cannot be used (not a program module)', spoil: (f) => fs.truncateSync(f, 0)},
    {name: 'no-sdk', file: 'sdk', said: 'is missing', spoil: (f) => fs.rmSync(f)},
  ];
  for (const c of cases) {
    const copy = path.join(root, c.name);
    fs.cpSync(need('TESTGAME_DIR'), copy, {recursive: true});
    const file = path.join(copy, 'exefs', c.file);
    c.spoil(file);
    await w.click('#view .btn.big');
    await w.answerDialog(copy);
    const want = `The game files are damaged: ${file} ${c.said}. Extract the game files again.`;
    await until(async () => (await w.text('#toast')).includes(want), `the message "${want}"`);
    await shot('flow-refused-' + c.name, {message: true});
    assert.equal(fs.existsSync(path.join(w.rel, 'game-folder.txt')), false);
  }
});

test('choose the test game folder, set up, play', T, async () => {
  await homeReads('Select game folder');
  await shot('flow-start');

  await w.click('#view .btn.big');
  await w.answerDialog(need('TESTGAME_DIR'));
  await homeReads('Set up');
  // The refused folders' message went with this choice.
  assert.equal(await w.exec("return document.getElementById('toast').classList.contains('show');"), false);
  assert.equal(fs.readFileSync(path.join(w.rel, 'game-folder.txt'), 'utf8').trim(), need('TESTGAME_DIR'));
  await shot('flow-chosen');

  await w.click('#view .btn.big');
  await until(async () => (await home()).button === 'Setting up', 'the setup to start', 60000);
  await shot('flow-setting-up');
  await until(async () => {
    const s = await home();
    if (s.button === 'Set up' && s.detail) throw new Error('the setup failed: ' + s.detail);
    return s.button === 'Play';
  }, 'the game to be ready', 200000);
  await shot('flow-ready');
  assert.ok(seen.some((l) => /^Setting up \| (Preparing the game files|Translating the game code|Compiling the game code)/.test(l)),
    'a phase was shown: ' + JSON.stringify(seen));

  fs.rmSync(gameShot, {force: true});
  await w.click('#view .btn.big');
  await homeReads('Running', 60000);
  const game = await until(() => gamePid(), 'the game process');
  const started = Date.now();
  await until(() => fs.existsSync(gameShot), 'the game\'s screenshot', 120000);
  // The launcher takes a game that ends within 15 s of its start for one
  // that could not start: a player plays longer than that.
  await new Promise((r) => setTimeout(r, Math.max(0, 16000 - (Date.now() - started))));
  assert.equal((await home()).button, 'Running');
  await until(() => {
    try {
      w.x(need('X_CLOSE_WINDOW'), String(game));
      return true;
    } catch { return false; }
  }, 'the game\'s window to take the close');
  await homeReads('Play', 60000);
  const log = fs.readFileSync(path.join(w.rel, 'game.log'), 'utf8');
  assert.match(log, /testgame: scene scenario/);
  assert.doesNotMatch(log, /FATAL|\*\*\* exception/);
  // A launcher at rest: Play, no crash card, no failure.
  const rest = await home();
  assert.deepEqual(rest, {button: 'Play', task: null, crash: null, detail: null});
  await shot('flow-played');
  console.log('# the page showed: ' + JSON.stringify(seen));
});
