#include "platform/webview/shell_script.h"

namespace velkor::webview {

// Calls go out as JSON text {id, cmd, args}. On WebKitGTK they go to the "velkor" script message
// handler and the native side answers through window.__SHELL_IPC__.settle(id, ok, value) and
// delivers events through emit(event, payload). On WebView2 they go to chrome.webview.postMessage
// and come back as message events whose data is {id, ok, value} or {event, payload}.
const char* shell_script() {
    return R"js((() => {
  if (window.__SHELL__) return;
  const webview = window.chrome && window.chrome.webview;
  const channel = webview || (window.webkit && window.webkit.messageHandlers &&
                              window.webkit.messageHandlers.velkor);
  // Ids start at a random point, so an answer meant for a document that was reloaded meanwhile
  // finds no pending call in the new one.
  let nextCall = 1 + Math.floor(Math.random() * 2 ** 40);
  let nextListener = 1;
  const pending = new Map();
  const listeners = new Map();

  function call(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      try {
        channel.postMessage(JSON.stringify({ id, cmd, args: args == null ? {} : args }));
      } catch (e) {
        pending.delete(id);
        reject(String(e && e.message ? e.message : e));
      }
    });
  }

  const ipc = {
    settle(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      (ok ? p.resolve : p.reject)(value);
    },
    emit(event, payload) {
      const handlers = listeners.get(event);
      if (!handlers) return;
      for (const [id, handler] of [...handlers]) {
        try {
          handler({ event, id, payload });
        } catch (e) {
          setTimeout(() => { throw e; });
        }
      }
    },
  };
  Object.defineProperty(window, '__SHELL_IPC__', { value: Object.freeze(ipc) });
  if (webview) {
    webview.addEventListener('message', (e) => {
      const m = e && e.data;
      if (m === null || typeof m !== 'object') return;
      if (typeof m.event === 'string') {
        ipc.emit(m.event, m.payload);
      } else if (typeof m.id === 'number' && typeof m.ok === 'boolean') {
        ipc.settle(m.id, m.ok, m.value);
      }
    });
  }

  const shell = {
    core: {
      invoke: (name, args) => call(String(name), args),
    },
    event: {
      listen(event, handler) {
        if (typeof handler !== 'function') return Promise.reject('handler must be a function');
        const name = String(event);
        const id = nextListener++;
        if (!listeners.has(name)) listeners.set(name, new Map());
        listeners.get(name).set(id, handler);
        return Promise.resolve(() => {
          const handlers = listeners.get(name);
          if (handlers) handlers.delete(id);
        });
      },
    },
    dialog: {
      open: (options) => call('plugin:dialog|open', { options: options == null ? {} : options }),
    },
    opener: {
      openUrl: (url) => call('plugin:opener|open_url', { url: String(url) }),
    },
  };
  for (const part of Object.values(shell)) Object.freeze(part);
  Object.defineProperty(window, '__SHELL__', { value: Object.freeze(shell), enumerable: true });
})();
)js";
}

}  // namespace velkor::webview
