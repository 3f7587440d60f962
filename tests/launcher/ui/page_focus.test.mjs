// Every Tab stop of the page shows where the focus is: Tab walks each page
// (Home in its states, Setup, Settings, and the window's own buttons) round
// to where it started, and every element the focus lands on draws the
// page's focus ring, texts that scroll inside themselves (and so are Tab
// stops) included.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {T, launchBrowser, openPage, status} from './page_harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const LONG = 'The launcher could not read the game folder. '.repeat(12);

// The focused element's name and whether it draws the ring, read as the
// page renders it now.
function focusedRing() {
  const el = document.activeElement;
  if (!el || el === document.body || el === document.documentElement) return null;
  const cs = getComputedStyle(el);
  // The page's own ring: the browser's default ("auto") is a thin line that
  // the window's web view may not draw at all.
  const outline = !['none', 'auto', 'hidden'].includes(cs.outlineStyle) && parseFloat(cs.outlineWidth) >= 2;
  const name = el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') +
    (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : '') +
    (el.textContent ? ' "' + el.textContent.trim().slice(0, 24) + '"' : '');
  return {name, outline, outlineText: `${cs.outlineStyle} ${cs.outlineWidth}`};
}

const CASES = [
  ['Home, idle', {}, 'home', {}],
  ['Home with a long failure in a short window', {phase: 'failed', error: LONG}, 'home', {width: 1040, height: 480}],
  ['Home with a crash card', {built: true, game_dir: '/home/player/extracted',
    crash: {reason: LONG, log: '/tmp/crash.txt'}}, 'home', {width: 1040, height: 480}],
  ['Setup', {game_dir: '/home/player/extracted'}, 'setup', {}],
  ['Settings', {built: true, game_dir: '/home/player/extracted'}, 'settings', {}],
];

for (const [what, over, pageId, size] of CASES) {
  test(`every Tab stop shows the focus: ${what}`, T, async () => {
    const h = await openPage(browser, {record: status(over)});
    try {
      if (size.width) await h.page.setViewportSize(size);
      await h.page.locator('#view .page').first().waitFor();
      if (pageId !== 'home') {
        await h.page.locator(`#nav .nav-item[data-page="${pageId}"]`).click();
        await h.page.locator(`#view .page.${pageId}, #view .page`).first().waitFor();
      }
      await h.page.locator('body').click({position: {x: 5, y: 300}});
      const seen = [];
      for (let i = 0; i < 40; i++) {
        await h.page.keyboard.press('Tab');
        const f = await h.page.evaluate(focusedRing);
        if (!f) continue;
        if (seen.length && f.name === seen[0].name) break;
        seen.push(f);
      }
      assert.ok(seen.length >= 3, `Tab reached ${seen.length} stops`);
      for (const f of seen)
        assert.ok(f.outline, `${f.name} takes the focus without showing it (outline ${f.outlineText})`);
    } finally {
      assert.deepEqual(await h.close(), []);
    }
  });
}
