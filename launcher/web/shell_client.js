// The window's side of the launcher: how the page calls the launcher's
// commands, opens the folder dialog and moves or closes its window. Every
// request is one JSON text posted to the launcher's message handler, which
// answers with {"ok": true, "value": ...} or {"ok": false, "value": "text"}.
// A refusal is thrown as its plain text, so the page can show it as it is.
const shell = (() => {
  function port() {
    const w = window.webkit;
    return w && w.messageHandlers && w.messageHandlers.vellgate;
  }

  async function post(message) {
    const handler = port();
    if (!handler) throw 'The launcher is not reachable from this page.';
    let raw;
    try {
      raw = await handler.postMessage(JSON.stringify(message));
    } catch (e) {
      throw String(e && e.message !== undefined ? e.message : e);
    }
    let answer;
    try {
      answer = JSON.parse(raw);
    } catch (e) {
      throw 'The launcher gave an answer that is not JSON.';
    }
    if (!answer || answer.ok !== true) throw String(answer ? answer.value : answer);
    return answer.value;
  }

  const api = {
    invoke: (cmd, args) => post({kind: 'call', cmd, args: args === undefined ? {} : args}),
    // Resolves with the chosen folder's path, or null when the user cancelled.
    openFolder: (title) => post({kind: 'dialog', op: 'open', title}),
    minimize: () => post({kind: 'window', op: 'minimize'}),
    close: () => post({kind: 'window', op: 'close'}),
    startDragging: () => post({kind: 'window', op: 'start_drag'}),
    toggleMaximize: () => post({kind: 'window', op: 'toggle_maximize'}),
  };

  // A press of the primary button on a drag region itself (not on a button
  // inside it) moves the window; a double press toggles maximize.
  document.addEventListener('mousedown', (ev) => {
    if (ev.button !== 0 || !(ev.target instanceof Element) || !ev.target.hasAttribute('data-drag-region')) return;
    ev.preventDefault();
    const done = ev.detail === 2 ? api.toggleMaximize() : api.startDragging();
    done.catch(() => {});
  });

  return api;
})();
