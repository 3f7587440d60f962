// Polling, the toast's time, rendering only on change, page switching and
// the title bar, with the page's timers on Playwright's clock.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {T, launchBrowser, openPage, status} from './page_harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

async function withPage(options, body) {
  const h = await openPage(browser, {clock: true, ...options});
  try {
    await h.page.locator('#view .btn.big').waitFor();
    await body(h);
  } finally {
    assert.deepEqual(await h.close(), []);
  }
}

const GAME = '/home/player/extracted';

test('the page polls every 500 ms, and a slow answer does not hold the next poll', T, async () => {
  await withPage({}, async (h) => {
    await h.waitFor(() => h.commands('status').length === 1, 'the first poll');
    await h.page.clock.runFor(2000);
    await h.waitFor(() => h.commands('status').length === 5, 'four timed polls');
    await h.page.clock.runFor(499);
    assert.equal(h.commands('status').length, 5);

    let release;
    h.answers.status = () => new Promise((r) => { release = r; });
    await h.page.clock.runFor(1);
    await h.waitFor(() => h.commands('status').length === 6, 'a held poll');
    await h.page.clock.runFor(1000);
    await h.waitFor(() => h.commands('status').length === 8, 'polls behind a held one');
    delete h.answers.status;
    release(status({game_dir: GAME, built: true}));
    await h.page.locator('#view .btn.big:text("Play")').waitFor();
  });
});

test('a failed poll shows its text and keeps the last record', T, async () => {
  await withPage({record: status({game_dir: GAME, built: true})}, async (h) => {
    h.answers.status = async () => { throw 'internal error: the setup lock is broken'; };
    await h.page.clock.runFor(500);
    await h.page.locator('#toast.show').waitFor();
    assert.equal(await h.page.locator('#toast').textContent(), 'internal error: the setup lock is broken');
    assert.equal(await h.page.locator('#view .btn.big').textContent(), 'Play');
  });
});

test('the toast stays 6 s, and a second message restarts the time', T, async () => {
  await withPage({record: status({game_dir: GAME, built: true})}, async (h) => {
    let n = 0;
    h.answers.play = async () => { n++; throw `failure ${n}`; };
    const toast = h.page.locator('#toast');
    const shown = () => toast.evaluate((t) => t.classList.contains('show'));
    await h.page.click('#view .btn.big');
    await h.page.locator('#toast.show:text("failure 1")').waitFor();
    await h.shot('toast');
    await h.page.clock.runFor(5999);
    assert.equal(await shown(), true);
    await h.page.clock.runFor(1);
    assert.equal(await shown(), false);

    await h.page.click('#view .btn.big');
    await h.page.locator('#toast.show:text("failure 2")').waitFor();
    await h.page.clock.runFor(4000);
    await h.page.click('#view .btn.big');
    await h.page.locator('#toast.show:text("failure 3")').waitFor();
    await h.page.clock.runFor(5999);
    assert.equal(await shown(), true, 'still shown 6 s after the second failure, 10 s after the first');
    assert.equal(await toast.textContent(), 'failure 3');
    await h.page.clock.runFor(1);
    assert.equal(await shown(), false);
  });
});

test('an unchanged record leaves the page alone; a changed one redraws it', T, async () => {
  await withPage({record: status({game_dir: GAME})}, async (h) => {
    await h.page.click('#nav [data-page="settings"]');
    await h.page.locator('[data-key="resolution"]').focus();
    await h.page.evaluate(() => {
      window.__writes = 0;
      new MutationObserver((m) => { window.__writes += m.length; }).observe(document.getElementById('view'), {childList: true});
    });
    const polls = h.commands('status').length;
    await h.page.clock.runFor(2000);
    await h.waitFor(() => h.commands('status').length >= polls + 4, 'four polls');
    await h.settle();
    assert.equal(await h.page.evaluate(() => window.__writes), 0);
    assert.equal(await h.page.evaluate(() => document.activeElement.dataset.key), 'resolution');

    h.set({game_dir: GAME, settings: [['fullscreen', '1'], ['resolution', ''], ['volume', '']]});
    await h.page.clock.runFor(500);
    await h.page.locator('[data-key="fullscreen"]:checked').waitFor();
  });
});

test('switching pages marks the page and always draws it', T, async () => {
  await withPage({}, async (h) => {
    for (const name of ['setup', 'settings', 'about', 'home']) {
      await h.page.click(`#nav [data-page="${name}"]`);
      const state = await h.page.evaluate(() => ({
        page: document.body.dataset.page,
        current: [...document.querySelectorAll('#nav [aria-current]')].map((b) => [b.dataset.page, b.getAttribute('aria-current')]),
        nav: [...document.querySelectorAll('#nav .nav-item')].map((b) => b.textContent),
      }));
      assert.deepEqual(state, {page: name, current: [[name, 'page']], nav: ['Home', 'Set up', 'Settings', 'About']});
    }
    // The same page clicked again is drawn again from the record.
    await h.page.evaluate(() => { document.querySelector('#view h1').textContent = 'changed'; });
    await h.page.click('#nav [data-page="home"]');
    assert.equal(await h.page.locator('#view h1').textContent(), 'VellmarkVodivurozo');
    assert.deepEqual(h.actions(), []);
    const art = await h.page.evaluate(() => getComputedStyle(document.querySelector('#bg .art')).backgroundImage);
    assert.match(art, /^url\("data:image\/svg\+xml;base64,/);
  });
});

test('the title bar: its buttons, a drag and a double press', T, async () => {
  await withPage({}, async (h) => {
    const labels = await h.page.locator('#titlebar .win').evaluateAll((bs) => bs.map((b) => [b.id, b.textContent, b.getAttribute('aria-label')]));
    assert.deepEqual(labels, [['win-min', '–', 'Minimize'], ['win-close', '✕', 'Close']]);
    assert.equal(await h.page.getAttribute('#titlebar', 'data-drag-region'), '');
    await h.page.click('#win-min');
    await h.page.click('#win-close');
    await h.page.mouse.move(500, 18);
    await h.page.mouse.down();
    await h.page.mouse.up();
    await h.page.dblclick('#titlebar', {position: {x: 500, y: 18}});
    await h.page.click('#nav [data-page="about"]');
    await h.waitFor(() => h.actions().length === 5, 'five window requests');
    assert.deepEqual(h.actions().map((c) => [c.kind, c.op]), [
      ['window', 'minimize'], ['window', 'close'], ['window', 'start_drag'],
      ['window', 'start_drag'], ['window', 'toggle_maximize'],
    ]);
  });
});
