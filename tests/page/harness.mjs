// Serves the page's folder on loopback and opens it in headless Chromium with a stub of the
// shell's global script object. Each call the page makes is recorded; answers come from a table
// of responses or stay pending until the test settles them. openWithHost runs the shell's real
// script instead, over a stand-in of the host's message channel.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const srcDir = path.resolve(here, '../../src');
export const artifactsDir = process.env.VELKOR_ARTIFACTS || path.resolve(here, '../../build/artifacts');

const types = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css',
  '.png': 'image/png', '.jpg': 'image/jpeg', '.woff2': 'font/woff2',
};

export async function startServer() {
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = path.join(srcDir, rel === '/' ? 'index.html' : rel);
    if (!file.startsWith(srcDir) || !fs.existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': types[path.extname(file)] || 'application/octet-stream' });
    res.end(fs.readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, url: `http://127.0.0.1:${server.address().port}/index.html` };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

function installStub(responses) {
  window.__calls = [];
  window.__pending = {};
  window.__listeners = {};
  window.__pick = null;
  const answer = (name, args) => {
    window.__calls.push({ name, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
    const r = responses[name];
    if (r === undefined || r === 'pending') {
      return new Promise((resolve, reject) => {
        (window.__pending[name] ||= []).push({ resolve, reject });
      });
    }
    return 'err' in r ? Promise.reject(r.err) : Promise.resolve(r.ok);
  };
  window.__SHELL__ = {
    core: { invoke: answer },
    event: {
      listen: (name, handler) => {
        window.__listeners[name] = handler;
        return Promise.resolve(() => {});
      },
    },
    dialog: {
      open: (options) => {
        window.__calls.push({ name: 'dialog.open', args: options });
        return Promise.resolve(window.__pick);
      },
    },
    opener: {
      openUrl: (url) => {
        window.__calls.push({ name: 'opener.openUrl', args: url });
        return Promise.resolve();
      },
    },
  };
}

// Opens the page with the given responses ({name: {ok: value} | {err: text} | 'pending'});
// options go to the browser context (a locale, for one).
export async function openPage(browser, url, responses, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 620 }, ...options });
  const page = await context.newPage();
  await page.addInitScript(installStub, responses);
  await page.goto(url);
  await page.waitForFunction(() => window.__calls.some((c) => c.name === 'setup_info'));
  return page;
}

export const calls = (page, name) =>
  page.evaluate((n) => window.__calls.filter((c) => c.name === n).map((c) => c.args), name);

export const settle = (page, name, outcome) =>
  page.evaluate(([n, o]) => {
    const p = window.__pending[n].shift();
    if ('err' in o) p.reject(o.err);
    else p.resolve(o.ok);
  }, [name, outcome]);

export const emit = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__listeners[e]({ event: e, payload: p }), [event, payload]);

export const text = (page, sel) => page.locator(sel).textContent();

export async function screenshot(page, name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: path.join(artifactsDir, name) });
}

// The script the shell injects, as velkor-shell-script prints it (VELKOR_SHELL_SCRIPT names the
// program); without it, the raw string literal of the C++ source.
export function shellScript() {
  const program = process.env.VELKOR_SHELL_SCRIPT;
  if (program) return execFileSync(program, { encoding: 'utf8' });
  const source = fs.readFileSync(path.resolve(here, '../../platform/webview/shell_script.cpp'), 'utf8');
  return source.match(/R"js\(([\s\S]*)\)js"/)[1];
}

// A stand-in for WebView2's window.chrome.webview (addEventListener, removeEventListener,
// postMessage) or WebKitGTK's script message handler. window.__host records what the page posts,
// delivers message events to the listeners and collects the errors the page reports.
export function installHost(kind) {
  const posted = [];
  const target = new EventTarget();
  const listeners = new Set();
  const errors = [];
  window.addEventListener('error', (e) => errors.push(String(e.error && e.error.message)));
  if (kind === 'webview' || kind === 'both') {
    const webview = {
      addEventListener(type, fn, options) {
        if (type === 'message') listeners.add(fn);
        target.addEventListener(type, fn, options);
      },
      removeEventListener(type, fn, options) {
        if (type === 'message') listeners.delete(fn);
        target.removeEventListener(type, fn, options);
      },
      postMessage(message) {
        posted.push({ to: 'webview', message });
      },
    };
    window.chrome = window.chrome || {};
    Object.defineProperty(window.chrome, 'webview', { value: webview });
  }
  if (kind === 'webkit' || kind === 'both') {
    const velkor = { postMessage: (message) => posted.push({ to: 'webkit', message }) };
    window.webkit = { messageHandlers: { velkor } };
  }
  window.__host = {
    posted,
    errors,
    listeners: () => listeners.size,
    // Listener errors go to the window's error event, as with any event target.
    deliver: (data) => target.dispatchEvent(new MessageEvent('message', { data })),
  };
}

// An empty document, answered by the browser context itself.
export const blankUrl = 'http://velkor.test/blank.html';

// A page whose document starts with the host stand-in, then the shell's script.
export async function openWithHost(browser, url, kind = 'webview') {
  const context = await browser.newContext({ viewport: { width: 1000, height: 620 } });
  await context.route(blankUrl, (route) =>
    route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>blank</title>' }));
  const page = await context.newPage();
  await page.addInitScript(installHost, kind);
  await page.addInitScript({ content: shellScript() });
  await page.goto(url);
  return page;
}
