// Serves the page's folder on loopback and opens it in headless Chromium with a stub of the
// shell's global script object. Each call the page makes is recorded; answers come from a table
// of responses or stay pending until the test settles them.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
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
