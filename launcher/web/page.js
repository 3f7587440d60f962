// The launcher's page. It keeps nothing of its own but the last status
// record, the page on show and the HTML it last wrote; every fact comes from
// polling `status`, and every action is one of the launcher's commands.
(() => {
  'use strict';

  const BUSY = ['runtime', 'files', 'translate', 'compile'];
  const PHASE_TEXT = {
    runtime: 'Building the runtime',
    files: 'Preparing the game files',
    translate: 'Translating the game code',
    compile: 'Compiling the game code',
  };
  const REBUILD_TEXT =
    'The game code was built by another version of this program. Build it again to play. ' +
    'It takes about 7 minutes on a 16-thread PC.';
  // A setup stopped during its build (Cancel, or the launcher closed) is not
  // code of another version: the next build goes on where it stopped.
  const RESUME_TEXT =
    'The setup was cancelled before the game code was built. Resume it to go on from where it stopped: ' +
    'the work already done is kept.';
  const PACKAGED_BUILD_TEXT =
    'Copies your game files into this folder (about 6 GB, or nothing extra when the system can hard-link them ' +
    'on the same drive), then translates the game code and compiles it for this PC. The first build takes a long time.';
  const CHECKOUT_BUILD_TEXT =
    'Builds the runtime, checks your game files, then translates the game code from them and compiles it for ' +
    'this PC. About 7 minutes on a 16-thread CPU.';
  // The game the launcher started went back to its own start screen (its
  // menu's "Return to Launcher"): its window waits there, not in the game.
  const START_SCREEN_TEXT =
    'The game is at its start screen, in its own window. Choose PLAY there to play again, or QUIT to close it.';
  const PICK_TITLE = 'Folder with your extracted exefs and romfs';
  const PAGES = [
    ['home', 'Home'],
    ['setup', 'Set up'],
    ['settings', 'Settings'],
    ['about', 'About'],
  ];
  const RESOLUTIONS = [
    ['match', 'Match the display'],
    ['75%', '75% of the display'],
    ['50%', '50% of the display'],
    ['25%', '25% of the display'],
    ['1x', '1080p'],
    ['2x', '4K'],
  ];
  const TOAST_MS = 6000;
  const POLL_MS = 500;

  let record = null;
  let current = 'home';
  let lastHtml = '';
  let toastTimer = null;

  // Every text from the status record goes through here before it reaches
  // the page, so a folder name or error holding markup stays literal text.
  function esc(value) {
    if (value === null || value === undefined) return '';
    return String(value).replace(/[&<>"']/g, (c) => '&#' + c.charCodeAt(0) + ';');
  }

  const busy = (r) => BUSY.includes(r.phase);
  const missing = (r) => Array.isArray(r.tools_missing) && r.tools_missing.length > 0;

  // The compiler is the system's own, not a file of the release: it is
  // installed from the system's packages.
  const COMPILER = 'the compiler (clang)';
  const INSTALL_COMPILER =
    'Install the compiler from your system\'s packages (on Debian or Ubuntu: sudo apt install clang lld), ' +
    'then set up again.';

  function missingText(r) {
    const list = 'Missing: ' + r.tools_missing.map(esc).join(', ') + '.';
    if (!r.packaged) return list + ' See the README for the install commands.';
    const advice = [];
    if (r.tools_missing.some((t) => t !== COMPILER))
      advice.push('Unzip the whole release folder and start the launcher from it.');
    if (r.tools_missing.includes(COMPILER)) advice.push(INSTALL_COMPILER);
    return list + ' ' + advice.join(' ');
  }

  function button(label, act, cls, extra) {
    const attrs = act ? ` data-act="${act}"` : ' data-act="" disabled';
    return `<button type="button" class="${cls}"${attrs}${extra || ''}>${label}</button>`;
  }

  // The first rule that applies decides the Home page's main button. Its
  // detail is HTML: record texts in it are already escaped; a calm detail is
  // news, not a fault.
  function primary(r) {
    const failed = r.phase === 'failed';
    if (r.running && r.start_screen)
      return {label: 'At the start screen', act: '', busy: false, detail: START_SCREEN_TEXT, calm: true};
    if (r.running) return {label: 'Running', act: '', busy: true, detail: ''};
    if (busy(r)) return {label: 'Setting up', act: 'go-setup', busy: true, detail: ''};
    if (r.work_error) return {label: 'Set up', act: 'go-setup', busy: false, detail: esc(r.work_error)};
    if (r.rebuild && !missing(r) && r.resumable && !failed)
      return {label: 'Resume setup', act: 'rebuild', busy: false, detail: RESUME_TEXT, calm: true};
    if (r.rebuild && !missing(r))
      return {label: 'Rebuild game code', act: 'rebuild', busy: false, detail: failed ? esc(r.error) : REBUILD_TEXT};
    if (r.game_dir && r.game_error)
      return {label: 'Select game folder', act: 'pick', busy: false, detail: esc(r.game_error)};
    if (r.game_dir && missing(r) && !r.built)
      return {label: 'Set up', act: 'go-setup', busy: false, detail: missingText(r)};
    if (r.game_dir && r.built) return {label: 'Play', act: 'play', busy: false, detail: ''};
    if (r.game_dir) return {label: 'Set up', act: 'setup', busy: false, detail: failed ? esc(r.error) : ''};
    return {label: 'Select game folder', act: 'pick', busy: false, detail: ''};
  }

  function percent(r) {
    if (typeof r.progress !== 'number') return null;
    return Math.min(100, Math.round(r.progress * 100));
  }

  function taskBar(r) {
    const pct = percent(r);
    const message = esc(PHASE_TEXT[r.phase]) + (r.detail ? ' ' + esc(r.detail) : '');
    return (
      '<div class="task glass">' +
      `<span class="task-msg">${message}</span>` +
      `<span class="task-pct">${pct === null ? '' : pct + '%'}</span>` +
      button('Cancel', 'cancel', 'btn small') +
      `<progress max="100"${pct === null ? '' : ` value="${pct}"`}></progress>` +
      '</div>'
    );
  }

  function crashCard(c) {
    return (
      '<section class="card glass crash" role="alert">' +
      '<h2>The game stopped unexpectedly</h2>' +
      `<p class="bad">${esc(c.reason)}</p>` +
      `<p>Saved as <code>${esc(c.log)}</code></p>` +
      '<div class="buttons">' +
      button('Open crash log', 'open-crash-log', 'btn') +
      button('Open work folder', 'open-work', 'btn quiet') +
      button('Dismiss', 'dismiss-crash', 'btn quiet') +
      '</div></section>'
    );
  }

  function homePage(r) {
    const p = primary(r);
    let html =
      '<section class="page home">' +
      '<h1 class="wordmark">Vellmark<small>Vodivurozo</small></h1>' +
      button(p.label, p.act, 'btn primary big', ` aria-busy="${p.busy}"`);
    if (p.detail && p.calm) html += `<p class="detail glass calm" role="status">${p.detail}</p>`;
    else if (p.detail) html += `<p class="detail glass" role="alert">${p.detail}</p>`;
    if (r.phase === 'failed') html += button('Open setup log', 'open-setup-log', 'btn quiet');
    if (r.crash) html += crashCard(r.crash);
    if (busy(r)) html += taskBar(r);
    html += '<p class="fine">Bring your own copy of the game. Nothing here contains or shares game files.</p>';
    return html + '</section>';
  }

  function stepCard(n, title, done, body) {
    const badge = done ? '<span class="badge ok">&#10003;</span>' : `<span class="badge">${n}</span>`;
    return `<section class="card glass step"><h2>${badge}${title}</h2>${body}</section>`;
  }

  const alert = (html) => `<p class="bad" role="alert">${html}</p>`;

  function setupPage(r) {
    const running = busy(r);
    let files = r.game_dir
      ? `<p><code>${esc(r.game_dir)}</code></p>`
      : '<p>Pick the folder that holds the <code>exefs</code> and <code>romfs</code> you extracted from your own copy.</p>';
    if (r.game_error) files += alert(esc(r.game_error));
    files += '<div class="buttons">' + button('Select game folder', running ? '' : 'pick', 'btn') + '</div>';

    let tools;
    if (missing(r)) tools = alert(missingText(r));
    else if (r.packaged) tools = '<p>The game code generator is in this folder and the compiler (clang) is installed.</p>';
    else tools = '<p>clang, CMake and Ninja are installed.</p>';

    let code;
    if (r.built) code = '<p>The game code is built for this PC.</p>';
    else if (r.rebuild) code = `<p>${r.resumable ? RESUME_TEXT : REBUILD_TEXT}</p>`;
    else if (r.packaged) code = `<p>${PACKAGED_BUILD_TEXT}</p>`;
    else code = `<p>${CHECKOUT_BUILD_TEXT}</p>`;
    if (r.work_error) code += alert(esc(r.work_error));
    if (r.phase === 'failed') code += alert(esc(r.error));
    if (running) code += taskBar(r);
    const blocked = running || !!r.work_error || missing(r) || (!r.rebuild && (!r.game_dir || !!r.game_error));
    code +=
      '<div class="buttons">' +
      button(r.rebuild && r.resumable ? 'Resume' : r.built || r.rebuild ? 'Rebuild' : 'Build',
        blocked ? '' : r.rebuild ? 'rebuild' : 'setup',
        r.built ? 'btn' : 'btn primary') +
      button('Open setup log', 'open-setup-log', 'btn quiet') +
      '</div>';

    return (
      '<section class="page"><h1>Set up</h1>' +
      stepCard(1, 'Game files', !!r.game_dir && !r.game_error, files) +
      stepCard(2, 'Build tools', !missing(r), tools) +
      stepCard(3, 'Game code', !!r.built, code) +
      '</section>'
    );
  }

  function setting(r, key) {
    const pairs = Array.isArray(r.settings) ? r.settings : [];
    const pair = pairs.find((p) => Array.isArray(p) && p[0] === key);
    return pair && typeof pair[1] === 'string' ? pair[1] : '';
  }

  function settingsPage(r) {
    const fullscreen = setting(r, 'fullscreen') === '1';
    let resolution = setting(r, 'resolution');
    if (resolution === '' || resolution === 'auto') resolution = 'match';
    const volume = setting(r, 'volume') || '1';
    const options = RESOLUTIONS.map(
      ([value, label]) => `<option value="${value}"${value === resolution ? ' selected' : ''}>${label}</option>`
    ).join('');
    return (
      '<section class="page"><h1>Settings</h1><div class="card glass settings">' +
      '<div class="setting"><label for="set-fullscreen">Fullscreen</label>' +
      `<input type="checkbox" id="set-fullscreen" data-key="fullscreen"${fullscreen ? ' checked' : ''}></div>` +
      '<div class="setting"><label for="set-resolution">Render resolution</label>' +
      `<select id="set-resolution" data-key="resolution">${options}</select></div>` +
      '<div class="setting"><label for="set-volume">Volume</label>' +
      `<input type="range" id="set-volume" data-key="volume" min="0" max="1" step="0.05" value="${esc(volume)}"></div>` +
      '</div><p class="fine">Changes apply the next time the game starts.</p></section>'
    );
  }

  function aboutPage(r) {
    return (
      '<section class="page"><h1>About</h1><div class="card glass">' +
      "<p>A static translation of the game's code into a native program, built on your PC from your own copy. " +
      'It is not an emulator and it ships no game files, keys or dumping tools.</p>' +
      '<p>Vellmark Zazere is a project of its own and is not affiliated with Nintendo or with the makers of the game.</p>' +
      `<p>Work folder: <code>${esc(r.work)}</code></p>` +
      '<div class="buttons">' +
      button('Open work folder', 'open-work', 'btn') +
      button('Open game log', 'open-game-log', 'btn quiet') +
      '</div></div></section>'
    );
  }

  const RENDER = {home: homePage, setup: setupPage, settings: settingsPage, about: aboutPage};

  function render() {
    if (!record) return;
    const html = RENDER[current](record);
    if (html === lastHtml) return;
    lastHtml = html;
    document.getElementById('view').innerHTML = html;
  }

  function toast(message) {
    const el = document.getElementById('toast');
    el.textContent = message;
    el.classList.add('show');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => el.classList.remove('show'), TOAST_MS);
  }

  // A message about something the player has since replaced (a refused
  // folder, once another is chosen) goes at once.
  function clearToast() {
    clearTimeout(toastTimer);
    document.getElementById('toast').classList.remove('show');
  }

  async function poll() {
    try {
      record = await shell.invoke('status', {});
      // Told once by the launcher: what it could not answer at once (a path
      // that nothing on the system opened).
      if (record && record.notice) toast(String(record.notice));
    } catch (e) {
      toast(String(e));
    }
    render();
  }

  async function run(cmd, args) {
    try {
      await shell.invoke(cmd, args || {});
    } catch (e) {
      toast(String(e));
    }
    await poll();
  }

  function show(name) {
    current = name;
    document.body.setAttribute('data-page', name);
    for (const item of document.querySelectorAll('#nav .nav-item')) {
      if (item.getAttribute('data-page') === name) item.setAttribute('aria-current', 'page');
      else item.removeAttribute('aria-current');
    }
    lastHtml = '';
    render();
  }

  async function pick() {
    let path;
    try {
      path = await shell.openFolder(PICK_TITLE);
    } catch (e) {
      toast(String(e));
      return;
    }
    if (typeof path !== 'string') return;
    clearToast();
    await run('set_game_dir', {path});
  }

  const ACTIONS = {
    pick,
    setup: () => run('start_setup', {}),
    rebuild: () => run('start_setup', {codeOnly: true}),
    cancel: () => run('cancel_setup'),
    play: () => run('play'),
    'go-setup': () => show('setup'),
    'open-work': () => run('open_path', {which: 'work'}),
    'open-setup-log': () => run('open_path', {which: 'setup_log'}),
    'open-game-log': () => run('open_path', {which: 'game_log'}),
    'open-crash-log': () => run('open_path', {which: 'crash_log'}),
    'dismiss-crash': () => run('dismiss_crash'),
  };

  document.addEventListener('click', (ev) => {
    if (!(ev.target instanceof Element)) return;
    const nav = ev.target.closest('.nav-item');
    if (nav) {
      show(nav.getAttribute('data-page'));
      return;
    }
    const el = ev.target.closest('[data-act]');
    if (!el || el.disabled) return;
    const act = ACTIONS[el.getAttribute('data-act')];
    if (act) act();
  });

  document.addEventListener('change', (ev) => {
    if (!(ev.target instanceof Element)) return;
    const el = ev.target.closest('[data-key]');
    if (!el) return;
    const value = el.type === 'checkbox' ? (el.checked ? '1' : '0') : el.value;
    run('set_setting', {key: el.getAttribute('data-key'), value});
  });

  function start() {
    // Before the message line, which the document already holds at the
    // navigation column's foot.
    document.getElementById('nav').insertAdjacentHTML('afterbegin',
      '<div class="brand">Vellmark<small>Vodivurozo</small></div>' +
      PAGES.map(([id, label]) => `<button type="button" class="nav-item" data-page="${id}">${label}</button>`).join(
        ''
      ));
    document.getElementById('win-min').addEventListener('click', () => shell.minimize().catch((e) => toast(String(e))));
    document.getElementById('win-close').addEventListener('click', () => shell.close().catch((e) => toast(String(e))));
    show('home');
    poll();
    setInterval(poll, POLL_MS);
  }

  start();
})();
