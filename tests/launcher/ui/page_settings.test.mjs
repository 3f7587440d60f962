// The Settings and About pages, and texts from the record that hold markup.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {T, launchBrowser, openPage, status} from './page_harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

async function onPage(name, over, body) {
  const h = await openPage(browser, {record: status(over)});
  try {
    await h.page.click(`#nav [data-page="${name}"]`);
    await h.page.locator('#view h1').waitFor();
    await body(h);
  } finally {
    assert.deepEqual(await h.close(), []);
  }
}

const settings = (fullscreen, resolution, volume) =>
  ({settings: [['fullscreen', fullscreen], ['resolution', resolution], ['volume', volume]]});

function controls(h) {
  return h.page.evaluate(() => {
    const sel = document.querySelector('[data-key="resolution"]');
    return {
      labels: [...document.querySelectorAll('#view .setting label')].map((l) => l.textContent),
      fullscreen: document.querySelector('[data-key="fullscreen"]').checked,
      marked: [...sel.options].filter((o) => o.hasAttribute('selected')).map((o) => o.value),
      shown: sel.value,
      volume: document.querySelector('[data-key="volume"]').value,
    };
  });
}

test('the settings controls show the stored values', T, async () => {
  const labels = ['Fullscreen', 'Render resolution', 'Volume'];
  const cases = [
    ['nothing stored', settings('', '', ''), {fullscreen: false, marked: ['match'], shown: 'match', volume: '1'}],
    ['auto means match', settings('0', 'auto', '0.35'), {fullscreen: false, marked: ['match'], shown: 'match', volume: '0.35'}],
    ['stored values', settings('1', '50%', '0'), {fullscreen: true, marked: ['50%'], shown: '50%', volume: '0'}],
    ['4K', settings('1', '2x', '0.8'), {fullscreen: true, marked: ['2x'], shown: '2x', volume: '0.8'}],
    ['an unknown resolution marks nothing', settings('yes', 'dynamic', '1'),
      {fullscreen: false, marked: [], shown: 'match', volume: '1'}],
    ['settings pairs missing', {settings: []}, {fullscreen: false, marked: ['match'], shown: 'match', volume: '1'}],
  ];
  for (const [name, over, want] of cases) {
    await onPage('settings', over, async (h) => {
      assert.deepEqual(await controls(h), {labels, ...want}, name);
      if (name === 'stored values') await h.shot('settings');
    });
  }
  await onPage('settings', {}, async (h) => {
    const options = await h.page.locator('[data-key="resolution"] option').evaluateAll((os) => os.map((o) => [o.value, o.textContent]));
    assert.deepEqual(options, [['match', 'Match the display'], ['75%', '75% of the display'], ['50%', '50% of the display'],
      ['25%', '25% of the display'], ['1x', '1080p'], ['2x', '4K']]);
    assert.equal(await h.page.locator('#view .fine').textContent(), 'Changes apply the next time the game starts.');
    const range = await h.page.locator('[data-key="volume"]').evaluate((r) => [r.min, r.max, r.step]);
    assert.deepEqual(range, ['0', '1', '0.05']);
  });
});

test('a changed control sends its key and value', T, async () => {
  await onPage('settings', settings('0', 'auto', '1'), async (h) => {
    await h.page.check('[data-key="fullscreen"]');
    await h.page.uncheck('[data-key="fullscreen"]');
    await h.page.selectOption('[data-key="resolution"]', '1x');
    await h.page.locator('[data-key="volume"]').fill('0.45');
    await h.waitFor(() => h.actions().length === 4, 'four set_setting calls');
    assert.deepEqual(h.actions().map((c) => [c.cmd, c.args]), [
      ['set_setting', {key: 'fullscreen', value: '1'}],
      ['set_setting', {key: 'fullscreen', value: '0'}],
      ['set_setting', {key: 'resolution', value: '1x'}],
      ['set_setting', {key: 'volume', value: '0.45'}],
    ]);
  });
});

test('a refused setting shows its text in the toast', T, async () => {
  await onPage('settings', {}, async (h) => {
    h.answers.set_setting = async () => { throw 'The settings file /w/corvhost.ini cannot be read, so it was left as it is.'; };
    await h.page.check('[data-key="fullscreen"]');
    await h.page.locator('#toast.show').waitFor();
    assert.equal(await h.page.locator('#toast').textContent(),
      'The settings file /w/corvhost.ini cannot be read, so it was left as it is.');
    assert.equal(await h.page.locator('#toast').getAttribute('role'), 'status');
    await h.shot('settings-toast');
  });
});

test('the About page', T, async () => {
  await onPage('about', {work: '/home/player/Games/vellrun'}, async (h) => {
    const paragraphs = await h.page.locator('#view .card p').allTextContents();
    assert.equal(paragraphs[0], "A static translation of the game's code into a native program, built on your PC " +
      'from your own copy. It is not an emulator and it ships no game files, keys or dumping tools.');
    assert.match(paragraphs[1], /not affiliated with Nintendo or with the makers of the game\.$/);
    assert.equal(paragraphs[2], 'Work folder: /home/player/Games/vellrun');
    assert.equal(await h.page.locator('#view .card code').textContent(), '/home/player/Games/vellrun');
    await h.shot('about');
    await h.page.click('#view button:text("Open work folder")');
    await h.page.click('#view button:text("Open game log")');
    await h.waitFor(() => h.actions().length === 2, 'two open_path calls');
    assert.deepEqual(h.actions().map((c) => c.args.which), ['work', 'game_log']);
    assert.equal(await h.page.locator('#view button:text("Open game log")').getAttribute('class'), 'btn quiet');
  });
});

test('texts from the record that hold markup stay literal text', T, async () => {
  const evil = `/media/<img src=x onerror="window.__owned=1">&amp;"it's"<b>bold</b>`;
  const over = {game_dir: evil, game_error: evil, work: evil, tools_missing: [evil], error: evil, phase: 'failed',
    crash: {reason: evil, log: evil}, rebuild: true};
  for (const page of ['home', 'setup', 'about']) {
    await onPage(page, over, async (h) => {
      const view = h.page.locator('#view');
      assert.equal(await view.locator('img, b').count(), 0, page);
      const text = await view.textContent();
      assert.ok(text.includes(evil), `${page} shows the text as written`);
      assert.equal(await h.page.evaluate(() => window.__owned), undefined);
      if (page === 'setup') await h.shot('setup-markup');
    });
  }
});
