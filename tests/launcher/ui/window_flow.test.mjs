// The player's whole road in the real vellgate with the real runtime: choose
// the synthetic test game's folder, set it up, play it; what the page shows
// at each step. It needs the runtime's setup command line and the stand-in
// generator beside vellrun; a tree without them skips this test (exit 77).
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {T, need, until, makeRelease, startWindow, tempRoot, removeRoot} from './window_harness.mjs';

const build = need('BUILD_DIR');
const generator = path.join(build, 'runtime', 'corvgen', 'corvgen');
const headers = path.join(build, 'runtime', 'gamelib-src');
if (!fs.existsSync(generator) || !fs.existsSync(path.join(headers, 'cpu.h'))) {
  console.log(`# SKIP: this tree's runtime has no setup command line (no ${generator})`);
  process.exit(77);
}

let root, w;
const seen = [];  // what the page showed, in order, without repeats

before(async () => {
  root = tempRoot();
  const rel = makeRelease(root, {runtime: need('VELLRUN'), generator, headers});
  w = await startWindow({root, rel});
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

const homeReads = (label, bound) => until(async () => (await home()).button === label, `the main button "${label}"`, bound);

test('choose the test game folder, set up, play', T, async () => {
  await homeReads('Select game folder');
  await w.shot('flow-start');

  await w.click('#view .btn.big');
  await w.answerDialog(need('TESTGAME_DIR'));
  await homeReads('Set up');
  assert.equal(fs.readFileSync(path.join(w.rel, 'game-folder.txt'), 'utf8').trim(), need('TESTGAME_DIR'));
  await w.shot('flow-chosen');

  await w.click('#view .btn.big');
  await until(async () => (await home()).button === 'Setting up', 'the setup to start', 60000);
  await w.shot('flow-setting-up');
  await until(async () => {
    const s = await home();
    if (s.button === 'Set up' && s.detail) throw new Error('the setup failed: ' + s.detail);
    return s.button === 'Play';
  }, 'the game to be ready', 200000);
  await w.shot('flow-ready');
  assert.ok(seen.some((l) => /^Setting up \| (Preparing the game files|Translating the game code|Compiling the game code)/.test(l)),
    'a phase was shown: ' + JSON.stringify(seen));

  await w.click('#view .btn.big');
  // The test game runs to its clean end; the page may or may not catch it
  // running between two polls.
  await until(async () => fs.existsSync(path.join(w.rel, 'game.log')), 'the game to start');
  await until(async () => {
    const running = await w.exec('return document.querySelector("#view .btn.big").textContent === "Running"');
    const log = fs.readFileSync(path.join(w.rel, 'game.log'), 'utf8');
    return !running && log.length > 0 && (await home()).button === 'Play';
  }, 'the game to end', 120000);
  const log = fs.readFileSync(path.join(w.rel, 'game.log'), 'utf8');
  assert.match(log, /all checks passed/);
  // The test game is done within a second; the launcher takes a game that
  // ends within 14 s for one that could not start, and says so.
  await until(async () => (await home()).crash, 'the crash card');
  assert.match((await home()).crash, /^The game closed \d+ seconds after it started \(exit code 0\)\. The game log says why\.$/);
  await w.shot('flow-played');
  await w.click('#view button[data-act="dismiss-crash"]');
  await until(async () => (await home()).crash === null, 'the crash card to go');
  console.log('# the page showed: ' + JSON.stringify(seen));
});
