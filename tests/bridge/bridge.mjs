// The Linux side of the bridged runtime: the stand-in WebView2 runtime inside each launcher
// process (tests/standin/runtime.cpp, under wine) connects here over loopback TCP and hands its web
// view to a page of a real Chromium. JSON lines, one object a line, "t" the type. Each launcher
// process is one connection and one browser context; its page is served by the launcher's own
// WebResourceRequested answers, and its chrome.webview is a shim over Playwright bindings.
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../page/harness.mjs';

export { launchBrowser };

// The origin the launcher serves its page from.
export const appOrigin = 'https://velkor.localhost';
// Every wait for the launcher or the page: a fault detector, never a measure of speed.
export const bound = 120_000;

// window.chrome.webview as WebView2 gives it to the page. Runs first in every document.
function installShim() {
  const post = (json, string) => window.__velkorBridgePost(json, string);
  class WebView extends EventTarget {
    postMessage(value) {
      const json = JSON.stringify(value);
      post(json === undefined ? 'null' : json, typeof value === 'string' ? value : null);
    }
  }
  const webview = new WebView();
  if (!window.chrome) Object.defineProperty(window, 'chrome', { value: {}, writable: true });
  Object.defineProperty(window.chrome, 'webview', { value: webview, enumerable: true });
  Object.defineProperty(window, '__velkorBridgeDeliver', {
    value: (data) => webview.dispatchEvent(new MessageEvent('message', { data })),
  });
  // The runtime closes nothing itself: it raises WindowCloseRequested.
  window.close = () => {
    window.__velkorBridgeClose();
  };
}

const contexts = { document: 'document', script: 'script', stylesheet: 'stylesheet', image: 'image', font: 'font' };

// One launcher process: its hello, its page once it navigated, what its page was served.
class Launcher {
  constructor(bridge, socket) {
    this.bridge = bridge;
    this.socket = socket;
    this.hello = null;
    this.context = null;
    this.page = null;
    this.navigations = [];  // {uri, cancel}
    this.served = [];       // {uri, status, type}: answers the launcher gave
    this.problems = [];     // page errors and console errors
    this.closeRequests = 0;
    this.popups = [];       // {uri, handled}
    // In order: {call} the page posted (parsed), {delivered} to the page, {script} run in it.
    this.transcript = [];
    this.navigated = null;  // the first navigate line
    this.scriptsAdded = 0;
    this.nextId = 1;
    this.waiting = new Map();  // request id -> resolve
    this.queue = Promise.resolve();
    this.loading = Promise.resolve();
    this.opened = new Promise((resolve) => { this.resolveOpened = resolve; });
    this.ended = new Promise((resolve) => { this.resolveEnded = resolve; });
    this.isEnded = false;
  }

  get pid() { return this.hello?.pid; }
  get program() { return this.hello?.program; }

  send(message) {
    if (!this.socket.destroyed) this.socket.write(JSON.stringify(message) + '\n');
  }

  // Sends a request that the launcher answers with a line of the answer's type and the same id.
  ask(message, answerType = message.t) {
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.waiting.set(`${answerType}:${id}`, resolve);
      this.send({ ...message, id });
    });
  }

  answer(type, message) {
    const key = `${type}:${message.id}`;
    const resolve = this.waiting.get(key);
    if (!resolve) {
      this.problem(`the launcher answered ${key}, which nobody asked`);
      return;
    }
    this.waiting.delete(key);
    resolve(message);
  }

  problem(text) {
    this.problems.push(text);
  }

  // The launcher's lines. Answers settle their request at once (the page's loading waits for
  // them); everything else runs in order, each after the one before it has been delivered.
  line(text) {
    let m;
    try {
      m = JSON.parse(text);
    } catch {
      this.problem(`not a JSON line: ${text.slice(0, 200)}`);
      return;
    }
    if (m.t === 'resource' || m.t === 'navigation' || m.t === 'new_window') {
      this.answer(m.t, m);
      return;
    }
    if (m.t === 'hello') {
      this.hello = m;
      this.bridge.arrived(this);
      return;
    }
    this.queue = this.queue.then(() => this.handle(m)).catch((e) => {
      this.problem(`handling ${m.t}: ${e.message}`);
    });
  }

  async handle(m) {
    switch (m.t) {
      case 'navigate': return this.navigate(m);
      case 'bounds': return this.bounds(m);
      case 'post': return this.deliver(JSON.parse(m.json));
      case 'post_string': return this.deliver(m.text);
      case 'exec': return this.exec(m);
      case 'close': return this.close();
      default: this.problem(`unknown line type ${m.t}`);
    }
  }

  cssSize(m) {
    return { width: Math.round((m.width * 96) / m.dpi), height: Math.round((m.height * 96) / m.dpi) };
  }

  async navigate(m) {
    this.navigated ??= m;
    if (!this.context) {
      this.dpi = m.dpi;
      this.context = await this.bridge.browser.newContext({
        viewport: this.cssSize(m), deviceScaleFactor: m.dpi / 96,
      });
      await this.context.exposeBinding('__velkorBridgePost', ({ frame }, json, string) => {
        if (string !== null) this.transcript.push({ call: JSON.parse(string) });
        this.send({ t: 'message', source: frame.url(), json, string });
      });
      await this.context.exposeBinding('__velkorBridgeClose', ({ page, frame }) => {
        if (page !== this.page || frame !== page.mainFrame()) return;
        this.closeRequests++;
        this.send({ t: 'window_close' });
      });
      await this.context.addInitScript(installShim);
      await this.context.route('**/*', (route, request) => this.route(route, request));
      this.context.on('page', (p) => {
        if (this.page && p !== this.page && this.popups.some((w) => w.handled)) p.close().catch(() => {});
      });
      this.page = await this.context.newPage();
      this.page.on('pageerror', (e) => this.problem(`page error: ${e.message}`));
      this.page.on('console', (c) => {
        if (c.type() === 'error') this.problem(`console: ${c.text()}`);
      });
    }
    // The runtime keeps every script it was given; Chromium gets the ones it has not seen yet.
    for (const script of m.scripts.slice(this.scriptsAdded)) {
      await this.context.addInitScript({ content: script });
    }
    this.scriptsAdded = Math.max(this.scriptsAdded, m.scripts.length);
    this.loading = this.page.goto(m.uri, { waitUntil: 'commit', timeout: bound }).then(
      () => {},
      (e) => this.problem(`loading ${m.uri}: ${e.message}`));
    this.resolveOpened(this);
    await this.loading;
  }

  async bounds(m) {
    if (!this.page) return;
    const size = this.cssSize(m);
    await this.page.setViewportSize(size);
    if (m.dpi !== this.dpi) {
      // A context's scale is fixed when it is made; the DevTools protocol changes it.
      const cdp = await this.context.newCDPSession(this.page);
      await cdp.send('Emulation.setDeviceMetricsOverride', { ...size, deviceScaleFactor: m.dpi / 96, mobile: false });
      this.dpi = m.dpi;
    }
  }

  async deliver(data) {
    if (!this.page) return;
    await this.loading;
    // A document that is going away drops the message, as in the runtime.
    await this.page.evaluate((d) => window.__velkorBridgeDeliver(d), data).then(
      () => this.transcript.push({ delivered: data }),
      (e) => this.problem(`a message was not delivered: ${e.message}`));
  }

  async exec(m) {
    let json = 'null';
    if (this.page) {
      await this.loading;
      try {
        const handle = await this.page.evaluateHandle(m.script);
        json = await handle.evaluate((v) => JSON.stringify(v) ?? 'null');
        await handle.dispose();
        this.transcript.push({ script: m.script });
      } catch (e) {
        this.problem(`script ${m.script.slice(0, 80)}: ${e.message}`);
      }
    }
    this.send({ t: 'exec_done', id: m.id, json });
  }

  closePopups() {
    for (const p of this.context?.pages() ?? []) if (p !== this.page) p.close().catch(() => {});
  }

  async close() {
    const context = this.context;
    this.context = null;
    if (context) await context.close().catch(() => {});
  }

  async route(route, request) {
    const url = request.url();
    // A popup's first request comes before its frame exists.
    let frame = null;
    try {
      frame = request.frame();
    } catch {}
    const navigation = request.isNavigationRequest();
    if (navigation && frame !== null && frame === this.page?.mainFrame()) {
      const { cancel } = await this.ask({ t: 'navigation', uri: url });
      this.navigations.push({ uri: url, cancel });
      if (cancel) {
        await route.abort('aborted');
        return;
      }
    } else if (navigation && (frame === null || frame.page() !== this.page)) {
      const { handled } = await this.ask({ t: 'new_window', uri: url });
      this.popups.push({ uri: url, handled });
      if (handled) {
        // Nothing opens.
        await route.abort('aborted');
        this.closePopups();
        return;
      }
    }
    // Other origins would go to the network, and this machine has none.
    if (!url.startsWith(appOrigin + '/')) {
      await route.abort('internetdisconnected');
      return;
    }
    const { response } = await this.ask({
      t: 'request', uri: url, method: request.method(), headers: Object.entries(request.headers()),
      context: contexts[request.resourceType()] || 'other',
    }, 'resource');
    if (response === null) {
      this.served.push({ uri: url, status: null });
      await route.abort('failed');
      return;
    }
    const headers = {};
    for (const [name, value] of response.headers) headers[name] = value;
    const type = response.headers.find(([name]) => name.toLowerCase() === 'content-type');
    this.served.push({ uri: url, status: response.status, type: type ? type[1] : null });
    await route.fulfill({ status: response.status, headers, body: Buffer.from(response.body, 'base64') });
  }

  ending() {
    if (this.isEnded) return;
    this.isEnded = true;
    for (const resolve of this.waiting.values()) resolve({ cancel: true, handled: true, response: null });
    this.waiting.clear();
    this.queue = this.queue.then(() => this.close());
    this.queue.then(() => this.resolveEnded(this));
  }
}

// The listening side: every launcher process that connects, in order of arrival.
export async function startBridge(browser) {
  const launchers = [];
  const watchers = [];
  const bridge = {
    browser,
    launchers,
    arrived(launcher) {
      launchers.push(launcher);
      for (const w of [...watchers]) w(launcher);
    },
    // The next launcher (after those already taken) whose hello satisfies pred, once its page
    // has opened.
    async launcher(pred, what) {
      const taken = new Set(bridge.taken);
      const found = await new Promise((resolve, reject) => {
        const check = (l) => {
          if (taken.has(l) || !pred(l.hello)) return false;
          clearTimeout(timer);
          watchers.splice(watchers.indexOf(check), 1);
          resolve(l);
          return true;
        };
        const timer = setTimeout(() => {
          watchers.splice(watchers.indexOf(check), 1);
          const seen = launchers.map((l) => `${l.pid} ${l.program}`).join('; ') || 'none';
          reject(new Error(`no launcher connected for ${what} within ${bound / 1000} s (connected: ${seen})`));
        }, bound);
        watchers.push(check);
        for (const l of launchers) if (check(l)) break;
      });
      bridge.taken.add(found);
      await within(Promise.race([found.opened, found.ended]), `the page of ${what} (process ${found.pid})`);
      if (!found.page) throw new Error(`the launcher for ${what} (process ${found.pid}) ended before it navigated`);
      return found;
    },
    taken: new Set(),
    close: () => new Promise((resolve) => {
      for (const l of launchers) l.socket.destroy();
      server.close(resolve);
    }),
  };
  const server = net.createServer((socket) => {
    const launcher = new Launcher(bridge, socket);
    socket.setEncoding('utf8');
    socket.setNoDelay(true);
    let rest = '';
    socket.on('data', (chunk) => {
      rest += chunk;
      let nl;
      while ((nl = rest.indexOf('\n')) >= 0) {
        const text = rest.slice(0, nl);
        rest = rest.slice(nl + 1);
        if (text.trim() !== '') launcher.line(text);
      }
    });
    socket.on('error', () => {});
    socket.on('close', () => launcher.ending());
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  bridge.address = `127.0.0.1:${server.address().port}`;
  return bridge;
}

// The promise's value, or an error naming what did not come within the bound.
export async function within(promise, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${bound / 1000} s`)), bound);
  });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

// Waits until pred() holds, looking every 50 ms.
export async function eventually(what, pred) {
  for (const end = Date.now() + bound; !pred();) {
    if (Date.now() > end) throw new Error(`waited ${bound / 1000} s for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The answer the page was given to its call of cmd, and whether a script ran in the page after
// it (the launcher's exit waits for one).
export function answerOf(launcher, cmd) {
  const t = launcher.transcript;
  const call = t.find((e) => e.call?.cmd === cmd);
  const at = call ? t.findIndex((e) => e.delivered?.id === call.call.id) : -1;
  return {
    answer: at >= 0 ? t[at].delivered : null,
    scriptAfter: at >= 0 && t.slice(at + 1).some((e) => 'script' in e),
  };
}

// Clicks Install and waits for the launcher to end; an error the page shows instead fails.
export async function clickInstall(page, run) {
  const refused = page.waitForFunction(() => document.getElementById('setuperr').textContent !== '', null, { timeout: 0 });
  await page.click('#install');
  await within(Promise.race([run.exited, refused.catch(() => {})]), 'end of the downloaded launcher after Install');
  const error = await page.locator('#setuperr').textContent().catch(() => '');
  if (error !== '') throw new Error(`the install failed: ${error}`);
  await exitsWith0(run, 'the downloaded launcher');
}

// Waits for a program this test started to end, and checks that it ended with 0.
export async function exitsWith0(run, what) {
  const code = await within(run.exited, `end of ${what}`);
  if (code !== 0) throw new Error(`${what} ended with ${code}; its output:\n${run.log().slice(-3000)}`);
}

// Waits for the launcher's process to end (its connection closes).
export const ended = (launcher, what) => within(launcher.ended, `end of ${what} (process ${launcher.pid})`);

// ---- The launcher's world under wine: its programs, its bucket and site, its game. ----

const here = path.dirname(fileURLToPath(import.meta.url));
export const buildDir = process.env.VELKOR_BUILD_DIR || path.resolve(here, '../../build/windows');
export const artifactsDir = path.join(buildDir, 'artifacts', 'bridge');
export const dpi = Number(process.env.VELKOR_BRIDGE_DPI || 96);

// A host path as the launcher names it under wine (drive Z: is the Unix root).
export const winPath = (p) => 'Z:' + path.resolve(p).replaceAll('/', '\\');

const runtimeKey =
  'HKCU\\Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}';

function run(program, args, options = {}) {
  return new Promise((resolve, reject) => {
    execFile(program, args, { encoding: 'utf8', maxBuffer: 1 << 24, timeout: bound, ...options },
      (error, stdout, stderr) => {
        if (error) reject(new Error(`${path.basename(program)} ${args.join(' ')}: ${error.message}\n${stderr}`));
        else resolve(stdout);
      });
  });
}

// A Windows program under wine on this test's machine (VELKOR_WINE_MACHINE), waited for.
export const wine = (program, args, env = {}) =>
  run(path.join(buildDir, 'wine-run'), [program, ...args], { env: { ...process.env, ...env } });

// Starts a Windows program under wine without waiting. Its output goes to a file: a process it
// starts itself keeps what it inherited, and must hold no pipe of this test's.
export function startWine(program, args, env, logFile) {
  const out = fs.openSync(logFile, 'a');
  const child = spawn(path.join(buildDir, 'wine-run'), [program, ...args], {
    env: { ...process.env, ...env }, stdio: ['ignore', out, out],
  });
  fs.closeSync(out);
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve(signal ? `signal ${signal}` : code));
    child.on('error', (e) => resolve(`not started: ${e.message}`));
  });
  return { child, exited, log: () => fs.readFileSync(logFile, 'utf8') };
}

// The web-view runtime as the launcher's probe finds it installed.
export const recordRuntime = () => wine('reg', ['add', runtimeKey, '/v', 'pv', '/d', '131.0.2903.70', '/f']);
export const forgetRuntime = () => wine('reg', ['delete', runtimeKey, '/f']).catch(() => {});

// A test CA and a certificate for DNS:localhost (curl with Schannel matches DNS names only). RSA:
// wine's crypt32 refuses an ECDSA signature whose r or s starts with a zero byte (about 1 in 128).
export async function makeCertificates(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const f = (name) => path.join(dir, name);
  const ossl = (...args) => run('openssl', args);
  await ossl('req', '-x509', '-newkey', 'rsa:2048', '-nodes',
    '-keyout', f('ca.key'), '-out', f('ca.pem'), '-days', '2', '-subj', '/CN=Velkor bridge test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  await ossl('req', '-newkey', 'rsa:2048', '-nodes',
    '-keyout', f('server.key'), '-out', f('server.csr'), '-subj', '/CN=localhost');
  fs.writeFileSync(f('server.ext'), 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n' +
    'keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n');
  await ossl('x509', '-req', '-in', f('server.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'),
    '-CAcreateserial', '-days', '2', '-extfile', f('server.ext'), '-out', f('server.pem'));
  return { roots: f('ca.pem'), key: fs.readFileSync(f('server.key')), cert: fs.readFileSync(f('server.pem')) };
}

// The update bucket under /bucket/ and the site's two answers, over HTTPS on loopback.
//   manifestOnce   bytes served for the next request of manifest.json instead of the file
//   damaged        an object name whose bytes are served with one byte changed
//   gate           objects are sent up to half, the rest once gate.open() is called
export class Bucket {
  constructor(tls, folder) {
    this.folder = folder;
    this.requests = [];
    this.manifestOnce = null;
    this.damaged = null;
    this.gate = null;
    this.server = https.createServer(tls, (req, res) => this.serve(req, res));
  }

  listen(port = 0) {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, '127.0.0.1', () => {
        this.port = this.server.address().port;
        resolve(this);
      });
    });
  }

  get base() { return `https://localhost:${this.port}/bucket/`; }
  get site() { return `https://localhost:${this.port}`; }

  close() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(resolve));
  }

  serve(req, res) {
    const url = decodeURIComponent(new URL(req.url, 'https://localhost').pathname);
    this.requests.push(url);
    const json = (value) => res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(value));
    if (url === '/api/status') return json({ servers: [{ name: 'Vathe', up: true, online: 42 }] });
    if (url === '/api/launcher/news') {
      return json({ items: [{ date: '2025-03-01', text: 'The bridge over the Vathe is open.' }] });
    }
    const rel = url.startsWith('/bucket/') ? url.slice('/bucket/'.length) : null;
    const file = rel && path.join(this.folder, rel);
    if (!file || !file.startsWith(this.folder + path.sep) || !fs.existsSync(file)) {
      return res.writeHead(404, { 'content-type': 'text/plain' }).end('not found');
    }
    let body = fs.readFileSync(file);
    if (rel === 'manifest.json' && this.manifestOnce) {
      body = this.manifestOnce;
      this.manifestOnce = null;
    }
    if (rel === this.damaged) {
      body = Buffer.from(body);
      // The last byte before the frame's checksum: the object decodes, to other bytes.
      body[body.length - 5] ^= 0x5a;
    }
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': body.length });
    if (!rel.startsWith('objects/') || !this.gate) return res.end(body);
    const half = Math.floor(body.length / 2);
    res.write(body.subarray(0, half));
    this.gate.opened.then(() => res.end(body.subarray(half)));
  }
}

// A promise and the function that fulfils it.
export function makeGate() {
  let open;
  const opened = new Promise((resolve) => { open = resolve; });
  return { opened, open };
}

// n bytes that depend on the seed alone.
function seeded(n, seed) {
  const out = Buffer.alloc(n);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < n; i++) {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    out[i] = x & 0xff;
  }
  return out;
}

export const gameFiles = {
  'bin/game.exe': () => fs.readFileSync(path.join(buildDir, 'velkor-test-game.exe')),
  'data/readme.txt': () => Buffer.from('The valley of Vathe.\n'),
  'data/maps/valley.bin': () => seeded(700 * 1024, 1),
  'data/maps/peaks.bin': () => seeded(2 * 1024 * 1024 + 17, 2),
};

// A test's own folder: the download folder, the game's source, its bucket and certificates. Not in
// the build folder: the launcher refuses a game folder under any folder named "Windows".
export class World {
  constructor(name) {
    this.name = name;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), `velkor-bridge-${name}-${dpi}-`));
    // The screenshots of an earlier failure of this test.
    for (const f of fs.existsSync(artifactsDir) ? fs.readdirSync(artifactsDir) : []) {
      if (f.startsWith(`failed-${name}-`) && f.endsWith(`-${dpi}dpi.png`)) fs.rmSync(path.join(artifactsDir, f));
    }
    this.downloaded = path.join(this.dir, 'Downloads', 'Velkor.exe');
    this.game = path.join(this.dir, 'Games', 'Velkor');
    this.record = path.join(this.dir, 'played.txt');
    this.runs = [];
    World.current = this;
  }

  // The game published with a new key into <dir>/bucket; the launcher as the download.
  async publish(version) {
    const source = path.join(this.dir, 'game');
    for (const [rel, bytes] of Object.entries(gameFiles)) {
      fs.mkdirSync(path.dirname(path.join(source, rel)), { recursive: true });
      fs.writeFileSync(path.join(source, rel), bytes());
    }
    this.bucket = path.join(this.dir, 'bucket');
    this.keyFile = path.join(this.dir, 'key.pem');
    const publisher = path.join(buildDir, 'velkor-publish.exe');
    this.publicKey = (await wine(publisher, ['--gen-key', winPath(this.keyFile)])).trim();
    this.publishArgs = ['--game', winPath(source), '--out', winPath(this.bucket), '--key',
      winPath(this.keyFile), '--version', version, '--launch', 'bin/game.exe'];
    await wine(publisher, this.publishArgs);
    this.manifest = JSON.parse(JSON.parse(fs.readFileSync(path.join(this.bucket, 'manifest.json'), 'utf8')).body);
    fs.mkdirSync(path.dirname(this.downloaded), { recursive: true });
    fs.copyFileSync(path.join(buildDir, 'velkor-test-launcher.exe'), this.downloaded);
  }

  // The update list with a launcher release: the test launcher with a trailer of its own, so its
  // bytes tell the release from the launcher it replaces. The bucket keeps the plain list.
  async publishLauncher(version) {
    const plain = fs.readFileSync(path.join(this.bucket, 'manifest.json'));
    this.release = Buffer.concat([fs.readFileSync(path.join(buildDir, 'velkor-test-launcher.exe')),
      Buffer.from(`\nVelkor launcher release ${version}\n`)]);
    const exe = path.join(this.dir, `release-${version}.exe`);
    fs.writeFileSync(exe, this.release);
    await wine(path.join(buildDir, 'velkor-publish.exe'),
      [...this.publishArgs, '--launcher-exe', winPath(exe), '--launcher-version', version]);
    const withRelease = fs.readFileSync(path.join(this.bucket, 'manifest.json'));
    fs.writeFileSync(path.join(this.bucket, 'manifest.json'), plain);
    return withRelease;
  }

  // The object of a listed file, as the bucket names it.
  objectOf(rel) {
    const entry = this.manifest.files.find((f) => f.path === rel);
    return this.manifest.objects.replace('{sha256}', entry.sha256);
  }

  get zsizeTotal() {
    return this.manifest.files.reduce((sum, f) => sum + f.zsize, 0);
  }

  env(bridge, { base, site, roots }) {
    return {
      WEBVIEW2_BROWSER_EXECUTABLE_FOLDER: winPath(path.join(buildDir, 'standin-runtime')),
      VELKOR_STANDIN_BRIDGE: bridge.address,
      VELKOR_TEST_DOWNLOAD_BASE: base,
      VELKOR_TEST_SITE_BASE: site,
      VELKOR_TEST_PUBLIC_KEY: this.publicKey,
      VELKOR_TEST_ROOTS: winPath(roots),
      VELKOR_TEST_GAME_RECORD: winPath(this.record),
    };
  }

  // Starts a launcher (host path) with args; its output goes to <dir>/launcher-N.log.
  start(program, args, env) {
    const started = startWine(winPath(program), args, env, path.join(this.dir, `launcher-${this.runs.length}.log`));
    this.runs.push(started);
    return started;
  }

  // Ends what a failed test left running: the launchers still connected (by their Windows
  // process id) and the programs it started.
  async stop(bridge) {
    for (const l of bridge.launchers) {
      if (!l.isEnded && l.pid) await wine('taskkill', ['/f', '/pid', String(l.pid)]).catch(() => {});
    }
    for (const r of this.runs) {
      if (r.child.exitCode === null && r.child.signalCode === null) r.child.kill('SIGKILL');
    }
    await within(Promise.all(this.runs.map((r) => r.exited)), 'end of the programs this test started');
  }
}

// ---- The page: what it shows, waits with a bound, screenshots. ----

// What a person sees of the page, for the failure messages.
export async function describe(page) {
  if (!page || page.isClosed()) return 'no page (its launcher has ended)';
  return page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    const shown = ['setup', 'remove', 'main'].filter((id) => el(id) && !el(id).hidden && el(id).offsetParent !== null);
    const text = (id) => (el(id) ? el(id).textContent : '(none)');
    return JSON.stringify({
      url: location.href, shown, msg: text('msg'), detail: text('detail'), fill: el('fill')?.style.width,
      setuperr: text('setuperr'), rmerr: text('rmerr'), server: text('server'),
    });
  }).catch((e) => `(the page could not be read: ${e.message})`);
}

// Waits until fn(arg) is true in the page; the error names what was awaited and what was shown.
export async function until(page, what, fn, arg) {
  try {
    await page.waitForFunction(fn, arg, { timeout: bound, polling: 50 });
  } catch (e) {
    throw new Error(`waited ${bound / 1000} s for ${what}: ${e.message.split('\n')[0]}\nthe page showed: ${await describe(page)}`);
  }
}

export async function shot(page, screen) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  // The bar's transitions at their end, as a person would see the screen.
  await page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a.effect.getComputedTiming().endTime !== Infinity).map((a) => a.finished.catch(() => {}))));
  await page.screenshot({ path: path.join(artifactsDir, `${screen}-${dpi}dpi.png`) });
}

// Runs one step of a journey; a failure names the step and what the page showed.
export async function step(name, page, fn) {
  try {
    return await fn();
  } catch (e) {
    const shown = typeof page === 'function' ? page() : page;
    const screen = await describe(shown);
    if (shown && !shown.isClosed()) await shot(shown, `failed-${World.current?.name}-${name.replace(/[^a-z0-9]+/gi, '-')}`).catch(() => {});
    e.message = `step "${name}" failed: ${e.message}\nthe page showed: ${screen}\n(the test's folder: ${World.current?.dir})`;
    throw e;
  }
}
