// The Home page: the main button's nine rules, what its actions call, the
// detail line, the failed run, the crash card and the task bar.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {T, launchBrowser, openPage, status, until} from './page_harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

async function withPage(options, body) {
  const h = await openPage(browser, options);
  try {
    await body(h);
  } finally {
    assert.deepEqual(await h.close(), []);
  }
}

const big = (h) => h.page.locator('#view .btn.big');

async function mainButton(h) {
  await big(h).waitFor();
  return big(h).evaluate((b) => ({
    label: b.textContent,
    act: b.getAttribute('data-act'),
    disabled: b.disabled,
    busy: b.getAttribute('aria-busy'),
    detail: document.querySelector('#view .detail')?.textContent ?? null,
    detailRole: document.querySelector('#view .detail')?.getAttribute('role') ?? null,
  }));
}

const REBUILD_TEXT = 'The game code was built by another version of this program. Build it again to play. ' +
  'It takes about 7 minutes on a 16-thread PC.';
const RESUME_TEXT = 'The setup was cancelled before the game code was built. Resume it to go on from where it ' +
  'stopped: the work already done is kept.';
const START_SCREEN_TEXT = 'The game is at its start screen, in its own window. Choose PLAY there to play again, or ' +
  'QUIT to close it.';
const GAME = '/home/player/extracted';

// The first rule that applies wins, so each case also holds the facts of
// the rules below it.
const RULES = [
  ['the game went back to its start screen', {running: true, start_screen: true, phase: 'compile', game_dir: GAME, built: true},
    {label: 'At the start screen', act: '', disabled: true, busy: 'false', detail: START_SCREEN_TEXT}],
  ['running beats everything', {running: true, phase: 'compile', work_error: 'w', game_dir: GAME, built: true},
    {label: 'Running', act: '', disabled: true, busy: 'true', detail: null}],
  ['a busy phase', {phase: 'translate', work_error: 'w', rebuild: true, game_dir: GAME},
    {label: 'Setting up', act: 'go-setup', disabled: false, busy: 'true', detail: null}],
  ['the work folder cannot be used', {work_error: 'The launcher cannot write to its folder.', rebuild: true, game_dir: GAME},
    {label: 'Set up', act: 'go-setup', disabled: false, busy: 'false', detail: 'The launcher cannot write to its folder.'}],
  ['code of another version', {rebuild: true, game_dir: GAME, game_error: 'bad folder'},
    {label: 'Rebuild game code', act: 'rebuild', disabled: false, busy: 'false', detail: REBUILD_TEXT}],
  ['code of another version after a failed run', {rebuild: true, phase: 'failed', error: 'The disk is full.'},
    {label: 'Rebuild game code', act: 'rebuild', disabled: false, busy: 'false', detail: 'The disk is full.'}],
  ['a setup cancelled during its build', {rebuild: true, resumable: true, game_dir: GAME},
    {label: 'Resume setup', act: 'rebuild', disabled: false, busy: 'false', detail: RESUME_TEXT}],
  ['a resumed setup that failed shows its failure', {rebuild: true, resumable: true, phase: 'failed', error: 'The disk is full.'},
    {label: 'Rebuild game code', act: 'rebuild', disabled: false, busy: 'false', detail: 'The disk is full.'}],
  ['a cancelled setup is not offered while a tool is missing', {rebuild: true, resumable: true, game_dir: GAME,
    tools_missing: ['the compiler (clang)']},
    {label: 'Set up', act: 'go-setup', disabled: false, busy: 'false',
      detail: 'Missing: the compiler (clang). Install the compiler from your system\'s packages (on Debian or ' +
        'Ubuntu: sudo apt install clang lld), then set up again.'}],
  ['a rebuild is not offered while a tool is missing', {rebuild: true, game_dir: GAME, tools_missing: ['the compiler (clang)'], built: false},
    {label: 'Set up', act: 'go-setup', disabled: false, busy: 'false',
      detail: 'Missing: the compiler (clang). Install the compiler from your system\'s packages (on Debian or ' +
        'Ubuntu: sudo apt install clang lld), then set up again.'}],
  ['a file of the release and the compiler missing', {game_dir: GAME, tools_missing: ['the game runtime (vellrun)', 'the compiler (clang)']},
    {label: 'Set up', act: 'go-setup', disabled: false, busy: 'false',
      detail: 'Missing: the game runtime (vellrun), the compiler (clang). Unzip the whole release folder and start ' +
        'the launcher from it. Install the compiler from your system\'s packages (on Debian or Ubuntu: sudo apt ' +
        'install clang lld), then set up again.'}],
  ['a refused game folder', {game_dir: GAME, game_error: 'This folder has no exefs/main.', built: true},
    {label: 'Select game folder', act: 'pick', disabled: false, busy: 'false', detail: 'This folder has no exefs/main.'}],
  ['a missing tool in a source checkout', {game_dir: GAME, tools_missing: ['cmake', 'clang'], packaged: false},
    {label: 'Set up', act: 'go-setup', disabled: false, busy: 'false',
      detail: 'Missing: cmake, clang. See the README for the install commands.'}],
  ['a missing tool does not hide Play once built', {game_dir: GAME, tools_missing: ['make'], built: true},
    {label: 'Play', act: 'play', disabled: false, busy: 'false', detail: null}],
  ['ready to play', {game_dir: GAME, built: true},
    {label: 'Play', act: 'play', disabled: false, busy: 'false', detail: null}],
  ['a game folder, nothing built', {game_dir: GAME},
    {label: 'Set up', act: 'setup', disabled: false, busy: 'false', detail: null}],
  ['a game folder after a failed run', {game_dir: GAME, phase: 'failed', error: 'A build step failed. Open the setup log for the details.'},
    {label: 'Set up', act: 'setup', disabled: false, busy: 'false', detail: 'A build step failed. Open the setup log for the details.'}],
  ['no game folder', {},
    {label: 'Select game folder', act: 'pick', disabled: false, busy: 'false', detail: null}],
  ['an empty detail is not shown', {game_dir: GAME, phase: 'failed', error: ''},
    {label: 'Set up', act: 'setup', disabled: false, busy: 'false', detail: null}],
];

test('the main button follows the first rule that applies', T, async () => {
  for (const [name, over, want] of RULES) {
    await withPage({record: status(over)}, async (h) => {
      const got = await mainButton(h);
      const {detailRole, ...shown} = got;
      assert.deepEqual(shown, want, name);
      // A cancelled setup is news, not a fault: no alert, not in the failure colour.
      const calm = want.detail === RESUME_TEXT || want.detail === START_SCREEN_TEXT;
      if (want.detail !== null) assert.equal(detailRole, calm ? 'status' : 'alert', name);
      if (want.detail !== null) {
        const colour = await h.page.locator('#view .detail').evaluate((e) => getComputedStyle(e).color);
        assert.equal(colour === 'rgb(255, 180, 168)', !calm, `${name}: detail colour ${colour}`);
      }
    });
  }
});

test('before the first status answer the content area is empty', T, async () => {
  let release;
  const held = new Promise((r) => { release = r; });
  await withPage({answers: {status: () => held}}, async (h) => {
    await until(h.page, () => document.querySelectorAll('#nav .nav-item').length === 4);
    assert.equal(await h.view().innerHTML(), '');
    assert.equal(await h.page.locator('#titlebar .win').count(), 2);
    await h.shot('home-before-status');
    // Later polls get the same record as the held answer, so whichever
    // answer the page shows last, it shows Play.
    h.set({game_dir: GAME, built: true});
    delete h.answers.status;
    release(status({game_dir: GAME, built: true}));
    await big(h).waitFor();
    assert.equal(await big(h).textContent(), 'Play');
  });
});

test('each action of the main button calls its command and polls again', T, async () => {
  const cases = [
    [{game_dir: GAME}, {kind: 'call', cmd: 'start_setup', args: {}}],
    [{rebuild: true}, {kind: 'call', cmd: 'start_setup', args: {codeOnly: true}}],
    [{game_dir: GAME, built: true}, {kind: 'call', cmd: 'play', args: {}}],
  ];
  for (const [over, want] of cases) {
    await withPage({record: status(over)}, async (h) => {
      await big(h).waitFor();
      const polls = h.commands('status').length;
      await big(h).click();
      await h.waitFor(() => h.actions().length > 0 && h.commands('status').length > polls, 'the command and a poll');
      assert.deepEqual(h.actions(), [want]);
      assert.ok(h.commands('status').length > polls, 'a poll follows the command');
    });
  }
});

test('Setting up leads to the Set up page without a command', T, async () => {
  await withPage({record: status({phase: 'files', game_dir: GAME})}, async (h) => {
    await big(h).click();
    await h.page.locator('#view h1', {hasText: 'Set up'}).waitFor();
    assert.equal(await h.page.getAttribute('body', 'data-page'), 'setup');
    assert.equal(await h.page.getAttribute('#nav [data-page="setup"]', 'aria-current'), 'page');
    assert.deepEqual(h.actions(), []);
  });
});

test('Select game folder asks for a folder, then hands it over', T, async () => {
  await withPage({record: status()}, async (h) => {
    h.dialog = async () => '/media/games/my copy';
    await big(h).click();
    await h.waitFor(() => h.commands('set_game_dir').length > 0, 'set_game_dir');
    assert.deepEqual(h.actions(), [
      {kind: 'dialog', op: 'open', title: 'Folder with your extracted exefs and romfs'},
      {kind: 'call', cmd: 'set_game_dir', args: {path: '/media/games/my copy'}},
    ]);
  });
});

// A refused folder's message is about that folder: once another one is
// chosen it goes at once, not 6 s later while the new folder is set up.
test('a new folder choice takes away a refused folder\'s message', T, async () => {
  await withPage({record: status()}, async (h) => {
    const refused = 'The game files are damaged: /media/old/exefs/main is missing. Extract the game files again.';
    h.dialog = async () => '/media/old';
    h.answers.set_game_dir = async () => { throw refused; };
    await big(h).click();
    await h.page.locator('#toast.show').waitFor();
    assert.equal(await h.page.locator('#toast').textContent(), refused);
    // The next choice's command is held: the message is gone before it answers.
    let release;
    const held = new Promise((r) => { release = r; });
    h.dialog = async () => '/media/games/my copy';
    h.answers.set_game_dir = async () => held;
    await big(h).click();
    await h.waitFor(() => h.commands('set_game_dir').length === 2, 'the second set_game_dir');
    await h.settle();
    assert.equal(await h.page.locator('#toast.show').count(), 0, 'the refused folder\'s message stays');
    release(null);
  });
});

// What the launcher could not answer at once (a path that nothing opened)
// comes with the record and shows in the message line.
test('a notice in the record shows in the message line', T, async () => {
  const notice = '/home/player/vellrun did not open: no program on this system opened it (xdg-open ended with code 3).';
  await withPage({record: status({game_dir: GAME, built: true, notice})}, async (h) => {
    await h.page.locator('#toast.show').waitFor();
    assert.equal(await h.page.locator('#toast').textContent(), notice);
  });
});

test('closing the folder dialog without a choice calls nothing', T, async () => {
  await withPage({record: status()}, async (h) => {
    let answered;
    const done = new Promise((r) => { answered = r; });
    h.dialog = async () => { answered(); return null; };
    await big(h).click();
    await done;
    // Give a command every chance to follow, then check that none did.
    await h.page.waitForTimeout(300);
    assert.deepEqual(h.actions().map((c) => c.kind), ['dialog']);
  });
});

test('a failed run offers its setup log', T, async () => {
  await withPage({record: status({game_dir: GAME, phase: 'failed', error: 'The disk is full.'})}, async (h) => {
    const log = h.page.locator('#view .btn.quiet', {hasText: 'Open setup log'});
    await log.click();
    await h.waitFor(() => h.actions().length > 0, 'a command');
    assert.deepEqual(h.actions(), [{kind: 'call', cmd: 'open_path', args: {which: 'setup_log'}}]);
    await h.shot('home-failed');
  });
  await withPage({record: status({game_dir: GAME})}, async (h) => {
    await big(h).waitFor();
    assert.equal(await h.page.locator('#view', {hasText: 'Open setup log'}).count(), 0);
  });
});

test('the crash card shows the reason and log and stays until the record drops it', T, async () => {
  const crash = {reason: 'The game stopped with a graphics driver fault.', log: 'crash-2026-01-01_12-00-00.log'};
  await withPage({record: status({game_dir: GAME, built: true, crash})}, async (h) => {
    const card = h.page.locator('#view section.card.glass.crash');
    await card.waitFor();
    assert.equal(await card.getAttribute('role'), 'alert');
    assert.equal(await card.locator('h2').textContent(), 'The game stopped unexpectedly');
    assert.equal(await card.locator('.bad').textContent(), crash.reason);
    assert.equal(await card.locator('p:has(code)').textContent(), 'Saved as ' + crash.log);
    await h.shot('home-crash');
    const buttons = await card.locator('button').evaluateAll((bs) => bs.map((b) => [b.textContent, b.className, b.dataset.act]));
    assert.deepEqual(buttons, [
      ['Open crash log', 'btn', 'open-crash-log'],
      ['Open work folder', 'btn quiet', 'open-work'],
      ['Dismiss', 'btn quiet', 'dismiss-crash'],
    ]);
    for (const label of ['Open crash log', 'Open work folder']) await card.locator('button', {hasText: label}).click();
    h.answers.dismiss_crash = async () => { h.set({game_dir: GAME, built: true}); return null; };
    await card.locator('button', {hasText: 'Dismiss'}).click();
    await card.waitFor({state: 'detached'});
    assert.deepEqual(h.actions().map((c) => [c.cmd, c.args]), [
      ['open_path', {which: 'crash_log'}],
      ['open_path', {which: 'work'}],
      ['dismiss_crash', {}],
    ]);
  });
});

test('the task bar shows phase, detail, percentage and Cancel while a phase runs', T, async () => {
  const cases = [
    [{phase: 'compile', progress: 0.456, detail: '412/903'}, 'Compiling the game code 412/903', '46%', 46],
    [{phase: 'files', progress: null, detail: null}, 'Preparing the game files', '', null],
    [{phase: 'translate', progress: 1.7, detail: ''}, 'Translating the game code', '100%', 100],
    [{phase: 'runtime', progress: 0, detail: 'make'}, 'Building the runtime make', '0%', 0],
  ];
  for (const [over, message, pct, value] of cases) {
    await withPage({record: status({game_dir: GAME, ...over})}, async (h) => {
      const bar = h.page.locator('#view .task.glass');
      await bar.waitFor();
      assert.equal(await bar.locator('.task-msg').textContent(), message);
      assert.equal(await bar.locator('.task-pct').textContent(), pct);
      const prog = await bar.locator('progress').evaluate((p) => ({max: p.max, value: p.getAttribute('value'),
        indeterminate: p.matches(':indeterminate')}));
      assert.deepEqual(prog, {max: 100, value: value === null ? null : String(value), indeterminate: value === null});
      if (over.phase === 'compile') await h.shot('home-busy');
      await bar.locator('button.btn.small', {hasText: 'Cancel'}).click();
      await h.waitFor(() => h.actions().length > 0, 'a command');
      assert.deepEqual(h.actions(), [{kind: 'call', cmd: 'cancel_setup', args: {}}]);
    });
  }
  await withPage({record: status({game_dir: GAME, phase: 'failed'})}, async (h) => {
    await big(h).waitFor();
    assert.equal(await h.page.locator('#view .task').count(), 0);
  });
});

test('screens of the main states', T, async () => {
  const states = [
    ['home-select', {}],
    ['home-setup', {game_dir: GAME}],
    ['home-play', {game_dir: GAME, built: true}],
    ['home-running', {game_dir: GAME, built: true, running: true}],
    ['home-start-screen', {game_dir: GAME, built: true, running: true, start_screen: true}],
    ['home-rebuild', {game_dir: GAME, rebuild: true}],
    ['home-work-error', {work_error: 'The launcher cannot write to its folder. Move the Vellmark Zazere folder somewhere you can write to, such as Documents, and start it again.'}],
  ];
  for (const [name, over] of states) {
    await withPage({record: status(over)}, async (h) => {
      await big(h).waitFor();
      assert.equal(await h.page.locator('#view .fine').last().textContent(),
        'Bring your own copy of the game. Nothing here contains or shares game files.');
      await h.shot(name);
    });
  }
});
