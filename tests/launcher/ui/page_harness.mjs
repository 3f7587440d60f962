// The launcher's built page in Debian's Chromium, driven by playwright-core,
// with the launcher replaced by a mock message handler that the test
// controls: it answers `status` with the record the test sets, records every
// request, and lets a test fail or hold any answer. The page is served from
// the build's output under the same content-security policy as in the
// window; a policy violation, a script error or a request for anything
// outside the page fails the test.
import {createRequire} from 'node:module';
import fs from 'node:fs';
import path from 'node:path';

const need = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run through ctest)`);
  return v;
};

const require = createRequire(path.resolve(need('PLAYWRIGHT_DIR'), 'node_modules', 'x.js'));
const {chromium} = require('playwright-core');

export const WEB_DIR = path.resolve(need('LAUNCHER_WEB_DIR'));
export const ARTEFACTS = need('ARTEFACT_DIR');
const ORIGIN = 'http://vellgate.test';
const POLICY = fs.readFileSync(path.join(WEB_DIR, 'csp.txt'), 'utf8').trim();
const MIME = {'.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css'};

// Each test's bound: a hung page fails its test rather than the whole run.
export const T = {timeout: 120000};

export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    // Chromium's sandbox cannot run as root; anyone else keeps it.
    chromiumSandbox: process.getuid() !== 0,
    args: [
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-domain-reliability',
      '--disable-sync',
      '--disable-default-apps',
      '--no-first-run',
      '--no-pings',
      '--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication',
    ],
  });
}

// A complete status record as the launcher answers it; `over` replaces keys.
export function status(over = {}) {
  return {
    work: '/home/player/vellrun',
    game_dir: null,
    game_error: null,
    tools_missing: [],
    work_error: null,
    built: false,
    rebuild: false,
    running: false,
    phase: 'idle',
    progress: null,
    detail: null,
    error: '',
    settings: [['fullscreen', ''], ['resolution', ''], ['volume', '']],
    crash: null,
    packaged: true,
    resumable: false,
    start_screen: false,
    notice: null,
    ...over,
  };
}

export async function openPage(browser, {record = status(), clock = false, answers = {}} = {}) {
  const context = await browser.newContext({viewport: {width: 1040, height: 600}});
  const page = await context.newPage();
  const h = {
    page,
    record,
    calls: [],         // every request the page posted, parsed
    failures: [],      // what went wrong inside the page
    answers,           // cmd -> async (args) => value, or throws a text
    dialog: async () => null,
  };

  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    const file = url.pathname === '/' ? '/index.html' : url.pathname;
    const full = path.join(WEB_DIR, path.normalize(file));
    if (url.origin !== ORIGIN || !full.startsWith(WEB_DIR) || !fs.existsSync(full)) {
      h.failures.push('request outside the page: ' + url.href);
      return route.abort();
    }
    return route.fulfill({
      status: 200,
      headers: {'content-type': MIME[path.extname(full)] || 'application/octet-stream',
        'content-security-policy': POLICY},
      body: fs.readFileSync(full),
    });
  });

  await page.exposeFunction('__launcher', async (text) => {
    const req = JSON.parse(text);
    h.calls.push(req);
    try {
      let value = null;
      if (req.kind === 'call' && h.answers[req.cmd]) value = await h.answers[req.cmd](req.args);
      else if (req.kind === 'call' && req.cmd === 'status') value = h.record;
      else if (req.kind === 'dialog') value = await h.dialog(req);
      return JSON.stringify({ok: true, value: value === undefined ? null : value});
    } catch (e) {
      return JSON.stringify({ok: false, value: String(e)});
    }
  });
  await page.addInitScript(() => {
    window.webkit = {messageHandlers: {vellgate: {postMessage: (text) => window.__launcher(text)}}};
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations = (window.__violations || []).concat(e.violatedDirective + ' ' + e.blockedURI);
    });
  });
  page.on('pageerror', (e) => h.failures.push('page error: ' + e.message));
  page.on('console', (m) => {
    if (m.type() === 'error') h.failures.push('console error: ' + m.text());
  });

  // The page's timers then move only when a test moves the clock.
  if (clock) {
    await page.clock.install({time: new Date('2026-01-01T12:00:00Z')});
    await page.clock.pauseAt(new Date('2026-01-01T12:00:01Z'));
  }
  await page.goto(ORIGIN + '/index.html');

  h.set = (over) => { h.record = status(over); };
  h.commands = (name) => h.calls.filter((c) => c.kind === 'call' && (!name || c.cmd === name));
  h.actions = () => h.calls.filter((c) => !(c.kind === 'call' && c.cmd === 'status'));
  // Waits (ten seconds at most) until `pred` holds on this side.
  h.waitFor = async (pred, what) => {
    const end = Date.now() + 10000;
    while (!pred()) {
      if (Date.now() > end) throw new Error('timed out waiting for ' + what);
      await new Promise((r) => setTimeout(r, 10));
    }
  };
  // Lets the page finish what the answers so far set off: a few turns of
  // its event loop, through a channel the test clock does not hold.
  h.settle = () => page.evaluate(async () => {
    for (let i = 0; i < 20; i++) {
      await new Promise((r) => {
        const c = new MessageChannel();
        c.port1.onmessage = () => r();
        c.port2.postMessage(0);
      });
    }
  });
  h.view = () => page.locator('#view');
  h.shot = async (name) => {
    fs.mkdirSync(ARTEFACTS, {recursive: true});
    await page.screenshot({path: path.join(ARTEFACTS, `page-${name}.png`)});
  };
  h.close = async () => {
    const violations = await page.evaluate(() => window.__violations || []);
    await context.close();
    return [...h.failures, ...violations.map((v) => 'policy violation: ' + v)];
  };
  return h;
}

// Waits (ten seconds at most) until `test` holds in the page.
export async function until(page, test, arg) {
  await page.waitForFunction(test, arg, {timeout: 10000, polling: 20});
}
