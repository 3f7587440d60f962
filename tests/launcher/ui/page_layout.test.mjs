// Where things land in the window, measured as element rectangles in
// Chromium at the window's smallest size and at larger ones: the message
// line never lies over a control, and every control can be reached (seen
// and hit by a click at its centre).
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {T, launchBrowser, openPage, status} from './page_harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// 900 × 480 is the window's minimum; it has no maximum.
const SIZES = [[900, 480], [1040, 600], [1280, 720], [1920, 1080], [900, 1200], [2560, 480]];
const GAME = '/home/player/extracted';
// Texts as long as the launcher really shows: the longest crash reason and
// refusal, and a path that only breaks anywhere.
const VULKAN_REASON = 'Your graphics card or its driver may not support Vulkan 1.3. Update the graphics driver and ' +
  'try again. (FATAL: vkCreateDevice failed: VK_ERROR_INITIALIZATION_FAILED on llvmpipe (LLVM 15.0.6, 256 bits))';
const CRASH = {reason: VULKAN_REASON, log: 'crash-20261219-183000.log'};
const REFUSAL = 'This folder is not one the launcher can use: /home/player/Games/extracted-from-my-own-copy/exefs ' +
  'has no main.npdm. Pick the folder that holds the exefs and romfs you extracted.';
const FAILED = 'The game files are damaged: exefs/sdk is shorter than its header says. Extract them again from ' +
  'your own copy, then set up again.';

// The busiest screens of each page.
const STATES = [
  ['home, crash card and a running setup', 'home',
    {game_dir: GAME, phase: 'compile', progress: 0.42, detail: '(main_0042.c, 3 minutes)', crash: CRASH}],
  ['home, crash card after a failed run', 'home', {game_dir: GAME, phase: 'failed', error: FAILED, crash: CRASH}],
  ['home, a refused folder', 'home', {game_dir: GAME, game_error: REFUSAL}],
  ['home, nothing chosen', 'home', {}],
  ['set up, failed with a refused folder and a missing tool', 'setup',
    {game_dir: GAME, game_error: REFUSAL, phase: 'failed', error: FAILED, tools_missing: ['the compiler (clang)'],
      work_error: 'The launcher cannot write to its folder.'}],
  ['set up, running', 'setup', {game_dir: GAME, phase: 'translate', progress: 0.1}],
  ['settings', 'settings', {}],
  ['about', 'about', {work: '/home/player/' + 'a-very-long-folder-name/'.repeat(6) + 'vellrun'}],
];

async function withPage(record, body) {
  const h = await openPage(browser, {record});
  try {
    await h.page.locator('#view > .page').waitFor();
    await body(h);
  } finally {
    assert.deepEqual(await h.close(), []);
  }
}

async function showPage(h, name) {
  if (name !== 'home') await h.page.click(`#nav .nav-item[data-page="${name}"]`);
  await h.page.locator(`#nav .nav-item[data-page="${name}"][aria-current="page"]`).waitFor();
}

// A refused pick puts its text into the message line, as a player sees it.
async function showToast(h, text) {
  h.dialog = async () => GAME;
  h.answers.set_game_dir = async () => { throw text; };
  await h.page.evaluate(() => {
    const b = document.createElement('button');
    b.setAttribute('data-act', 'pick');
    b.id = 'probe-pick';
    document.body.append(b);
    b.click();
    b.remove();
  });
  await h.page.locator('#toast.show').waitFor();
  // Past its fade-in, so its rectangle is where it stays.
  await h.page.waitForTimeout(400);
}

// Every control of the window with its rectangle, in window coordinates.
const controls = (page, within = 'body') => page.evaluate((within) =>
  [...document.querySelectorAll(`${within} :is(button, select, input, a[href])`)]
    .filter((e) => e.getClientRects().length > 0)
    .map((e) => {
      const r = e.getBoundingClientRect();
      return {name: (e.textContent || e.getAttribute('aria-label') || e.id || e.tagName).trim(),
        left: r.left, top: r.top, right: r.right, bottom: r.bottom};
    }), within);

const rectOf = (page, sel) => page.locator(sel).evaluate((e) => {
  const r = e.getBoundingClientRect();
  return {left: r.left, top: r.top, right: r.right, bottom: r.bottom};
});

const overlap = (a, b) => Math.max(0, Math.min(a.right, b.right) - Math.max(a.left, b.left)) *
  Math.max(0, Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top));

test('the message line covers no control, on any page, at any window size', T, async () => {
  for (const [what, pageName, over] of STATES) {
    await withPage(status(over), async (h) => {
      await showPage(h, pageName);
      await showToast(h, REFUSAL);
      for (const [width, height] of SIZES) {
        await h.page.setViewportSize({width, height});
        for (const scroll of ['top', 'bottom']) {
          await h.page.evaluate((s) => {
            const v = document.getElementById('view');
            v.scrollTop = s === 'top' ? 0 : v.scrollHeight;
          }, scroll);
          const toast = await rectOf(h.page, '#toast');
          assert.ok(toast.right - toast.left > 100 && toast.bottom - toast.top > 10,
            `${what} at ${width}×${height}: the message line is shown (${JSON.stringify(toast)})`);
          assert.ok(toast.left >= 0 && toast.top >= 0 && toast.right <= width && toast.bottom <= height,
            `${what} at ${width}×${height}: the message line lies inside the window`);
          for (const c of await controls(h.page)) {
            assert.equal(overlap(toast, c), 0,
              `${what} at ${width}×${height}, view scrolled to the ${scroll}: the message line covers ` +
              `"${c.name}" (${JSON.stringify(c)}; message at ${JSON.stringify(toast)})`);
          }
        }
      }
    });
  }
});

// A control is reachable when it can be scrolled into the window and a
// click at its centre lands on it (not on the message line or a panel).
async function reachable(page) {
  return page.evaluate(() => {
    const out = [];
    const all = [...document.querySelectorAll('button, select, input')].filter((e) => e.getClientRects().length > 0);
    for (const e of all) {
      e.scrollIntoView({block: 'nearest', inline: 'nearest'});
      const r = e.getBoundingClientRect();
      const x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
      const inside = r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
      const hit = document.elementFromPoint(x, y);
      if (!inside || !hit || !(hit === e || e.contains(hit)))
        out.push(`${(e.textContent || e.getAttribute('aria-label') || e.id).trim()} at ` +
          `${Math.round(r.left)},${Math.round(r.top)}-${Math.round(r.right)},${Math.round(r.bottom)} hits ` +
          `${hit ? hit.tagName + (hit.id ? '#' + hit.id : '') + '.' + hit.className : 'nothing'}`);
    }
    return out;
  });
}

test('every control can be reached, with the message line shown, at every window size', T, async () => {
  for (const [what, pageName, over] of STATES) {
    await withPage(status(over), async (h) => {
      await showPage(h, pageName);
      await showToast(h, REFUSAL);
      for (const [width, height] of SIZES) {
        await h.page.setViewportSize({width, height});
        assert.deepEqual(await reachable(h.page), [], `${what} at ${width}×${height}`);
      }
    });
  }
});

// Home stands at the bottom of the window: a control below the fold there
// is one a player does not know to scroll for.
test('at the smallest window the busiest Home screens show every control without scrolling', T, async () => {
  for (const [what, pageName, over] of STATES.filter((s) => s[1] === 'home')) {
    await withPage(status(over), async (h) => {
      await h.page.setViewportSize({width: 900, height: 480});
      await h.page.locator('#view .btn.big').waitFor();
      const view = await h.page.locator('#view').evaluate((v) => {
        const r = v.getBoundingClientRect();
        return {top: r.top, bottom: r.top + v.clientHeight, scrollTop: v.scrollTop};
      });
      assert.equal(view.scrollTop, 0);
      for (const c of await controls(h.page, '#view')) {
        assert.ok(c.top >= view.top && c.bottom <= view.bottom,
          `${what}: "${c.name}" (${Math.round(c.top)}-${Math.round(c.bottom)}) lies outside the shown part of ` +
          `the page (${Math.round(view.top)}-${Math.round(view.bottom)})`);
      }
      await h.shot(`small-${what.replace(/[^a-z]+/g, '-')}`);
    });
  }
});
