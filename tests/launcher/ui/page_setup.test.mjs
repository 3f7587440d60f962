// The Set up page: the three steps, their done marks and texts, and the
// build button's label, action, look and when it is disabled.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {T, launchBrowser, openPage, status} from './page_harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const GAME = '/home/player/extracted';

async function onSetup(over, body) {
  const h = await openPage(browser, {record: status(over)});
  try {
    await h.page.click('#nav [data-page="setup"]');
    await h.page.locator('#view h1', {hasText: 'Set up'}).waitFor();
    await body(h);
  } finally {
    assert.deepEqual(await h.close(), []);
  }
}

function steps(h) {
  return h.page.locator('#view section.step').evaluateAll((cards) => cards.map((c) => ({
    badge: c.querySelector('.badge').textContent,
    done: c.querySelector('.badge').classList.contains('ok'),
    title: c.querySelector('h2').textContent.slice(c.querySelector('.badge').textContent.length),
    alerts: [...c.querySelectorAll('[role="alert"]')].map((a) => a.textContent),
    text: [...c.querySelectorAll('p:not([role])')].map((p) => p.textContent),
  })));
}

function buildButton(h) {
  return h.page.locator('#view section.step').nth(2).locator('.buttons button').first().evaluate((b) => ({
    label: b.textContent, act: b.dataset.act, primary: b.classList.contains('primary'), disabled: b.disabled,
  }));
}

const PACKAGED_TEXT = 'Copies your game files into this folder (about 6 GB, or nothing extra when the system can hard-link ' +
  'them on the same drive), then translates the game code and compiles it for this PC. The first build takes a long time.';
const CHECKOUT_TEXT = 'Builds the runtime, checks your game files, then translates the game code from them and compiles it ' +
  'for this PC. About 7 minutes on a 16-thread CPU.';
const REBUILD_TEXT = 'The game code was built by another version of this program. Build it again to play. ' +
  'It takes about 7 minutes on a 16-thread PC.';

test('the three steps show what is done and what is wrong', T, async () => {
  await onSetup({}, async (h) => {
    assert.deepEqual(await steps(h), [
      {badge: '1', done: false, title: 'Game files', alerts: [],
        text: ['Pick the folder that holds the exefs and romfs you extracted from your own copy.']},
      {badge: '✓', done: true, title: 'Build tools', alerts: [],
        text: ['The game code generator is in this folder and the compiler (clang) is installed.']},
      {badge: '3', done: false, title: 'Game code', alerts: [], text: [PACKAGED_TEXT]},
    ]);
    assert.equal(await h.page.locator('#view section.step').first().locator('code').count(), 2);
    await h.shot('setup-start');
  });
  await onSetup({game_dir: GAME, built: true}, async (h) => {
    const s = await steps(h);
    assert.deepEqual(s.map((x) => x.done), [true, true, true]);
    assert.deepEqual(s[0].text, [GAME]);
    assert.deepEqual(s[2].text, ['The game code is built for this PC.']);
    await h.shot('setup-done');
  });
  await onSetup({game_dir: GAME, game_error: 'This folder has no romfs/msg.', tools_missing: ['cmake', 'clang'],
    packaged: false, phase: 'failed', error: 'A build step failed.', work_error: null}, async (h) => {
    const s = await steps(h);
    assert.deepEqual(s.map((x) => [x.badge, x.done]), [['1', false], ['2', false], ['3', false]]);
    assert.deepEqual(s[0].alerts, ['This folder has no romfs/msg.']);
    assert.deepEqual(s[1].alerts, ['Missing: cmake, clang. See the README for the install commands.']);
    assert.deepEqual(s[2].text, [CHECKOUT_TEXT]);
    assert.deepEqual(s[2].alerts, ['A build step failed.']);
    await h.shot('setup-problems');
  });
  await onSetup({game_dir: GAME, rebuild: true, resumable: true}, async (h) => {
    const s = await steps(h);
    assert.deepEqual(s[2].text, ['The setup was cancelled before the game code was built. Resume it to go on from ' +
      'where it stopped: the work already done is kept.']);
    assert.deepEqual(s[2].alerts, []);
  });
  await onSetup({packaged: false, rebuild: true, work_error: 'cannot write'}, async (h) => {
    const s = await steps(h);
    assert.deepEqual(s[1].text, ['clang, CMake and Ninja are installed.']);
    assert.deepEqual(s[2].text, [REBUILD_TEXT]);
    assert.deepEqual(s[2].alerts, ['cannot write']);
  });
});

test('the build button', T, async () => {
  const cases = [
    ['a folder, nothing built', {game_dir: GAME}, {label: 'Build', act: 'setup', primary: true, disabled: false}],
    ['built: Rebuild starts a full setup', {game_dir: GAME, built: true},
      {label: 'Rebuild', act: 'setup', primary: false, disabled: false}],
    ['code of another version, even without a folder', {rebuild: true},
      {label: 'Rebuild', act: 'rebuild', primary: true, disabled: false}],
    ['code of another version with a refused folder', {rebuild: true, game_dir: GAME, game_error: 'x'},
      {label: 'Rebuild', act: 'rebuild', primary: true, disabled: false}],
    ['a setup cancelled during its build', {game_dir: GAME, rebuild: true, resumable: true},
      {label: 'Resume', act: 'rebuild', primary: true, disabled: false}],
    ['no folder', {}, {label: 'Build', act: '', primary: true, disabled: true}],
    ['a refused folder', {game_dir: GAME, game_error: 'x'}, {label: 'Build', act: '', primary: true, disabled: true}],
    ['a tool missing', {game_dir: GAME, tools_missing: ['make']}, {label: 'Build', act: '', primary: true, disabled: true}],
    ['a work folder error', {game_dir: GAME, rebuild: true, work_error: 'w'},
      {label: 'Rebuild', act: '', primary: true, disabled: true}],
    ['a phase runs', {game_dir: GAME, rebuild: true, phase: 'compile'},
      {label: 'Rebuild', act: '', primary: true, disabled: true}],
    ['after a failed run', {game_dir: GAME, phase: 'failed', error: 'e'},
      {label: 'Build', act: 'setup', primary: true, disabled: false}],
  ];
  for (const [name, over, want] of cases) {
    await onSetup(over, async (h) => assert.deepEqual(await buildButton(h), want, name));
  }
});

test('the build button and the step buttons call their commands', T, async () => {
  await onSetup({rebuild: true}, async (h) => {
    await h.page.click('#view button[data-act="rebuild"]');
    await h.page.locator('#view button', {hasText: 'Open setup log'}).click();
    h.dialog = async () => GAME;
    await h.page.click('#view button:text("Select game folder")');
    await h.waitFor(() => h.actions().length === 4, 'four requests');
    assert.deepEqual(h.actions(), [
      {kind: 'call', cmd: 'start_setup', args: {codeOnly: true}},
      {kind: 'call', cmd: 'open_path', args: {which: 'setup_log'}},
      {kind: 'dialog', op: 'open', title: 'Folder with your extracted exefs and romfs'},
      {kind: 'call', cmd: 'set_game_dir', args: {path: GAME}},
    ]);
  });
});

test('while a phase runs the folder cannot be changed and the task bar shows', T, async () => {
  await onSetup({game_dir: GAME, phase: 'compile', progress: 0.25, detail: '1/4'}, async (h) => {
    const pick = h.page.locator('#view section.step').first().locator('button');
    assert.equal(await pick.textContent(), 'Select game folder');
    assert.equal(await pick.isDisabled(), true);
    const bar = h.page.locator('#view section.step').nth(2).locator('.task.glass');
    assert.equal(await bar.locator('.task-msg').textContent(), 'Compiling the game code 1/4');
    assert.equal(await bar.locator('.task-pct').textContent(), '25%');
    await h.shot('setup-busy');
    await pick.click({force: true});
    await bar.locator('button', {hasText: 'Cancel'}).click();
    await h.waitFor(() => h.actions().length > 0, 'cancel_setup');
    assert.deepEqual(h.actions(), [{kind: 'call', cmd: 'cancel_setup', args: {}}]);
  });
});
