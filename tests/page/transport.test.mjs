// The shell's injected script in Chromium over a stand-in of WebView2's chrome.webview: calls out
// as JSON text, answers and events back as message events, and the real page on top of it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openWithHost, blankUrl, shellScript, text, screenshot } from './harness.mjs';

let browser;
let server;
let url;

before(async () => {
  ({ server, url } = await startServer());
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  server?.close();
});

const posted = (page) => page.evaluate(() => window.__host.posted);
const deliver = (page, data) => page.evaluate((d) => window.__host.deliver(d), data);
const errors = (page) => page.evaluate(() => window.__host.errors);
// Calls a member of window.__SHELL__ ("core.invoke") without waiting for its answer.
const start = (page, member, args) =>
  page.evaluate(([m, a]) => {
    const [part, fn] = m.split('.');
    window.__SHELL__[part][fn](...a);
  }, [member, args]);

test('calls go out through chrome.webview.postMessage as the JSON text {id, cmd, args}', async () => {
  const page = await openWithHost(browser, blankUrl);
  const title = 'Choose a folder for Velkor';
  const rows = [
    ['core.invoke', ['check', { full: true }], 'check', { full: true }],
    ['core.invoke', ['update'], 'update', {}],
    ['core.invoke', ['site', null], 'site', {}],
    ['core.invoke', ['install', { path: 'C:\\Games\\Velkor', desktop: false }], 'install',
      { path: 'C:\\Games\\Velkor', desktop: false }],
    ['dialog.open', [{ directory: true, title }], 'plugin:dialog|open', { options: { directory: true, title } }],
    ['dialog.open', [], 'plugin:dialog|open', { options: {} }],
    ['opener.openUrl', ['https://velkor.net/terms'], 'plugin:opener|open_url', { url: 'https://velkor.net/terms' }],
  ];
  for (const [member, args] of rows) await start(page, member, args);
  const sent = await posted(page);
  assert.equal(sent.length, rows.length);
  const first = JSON.parse(sent[0].message).id;
  assert.ok(Number.isSafeInteger(first) && first >= 1);
  for (const [i, [member, , cmd, args]] of rows.entries()) {
    assert.equal(sent[i].to, 'webview', member);
    assert.equal(typeof sent[i].message, 'string', member);
    assert.equal(sent[i].message, JSON.stringify({ id: first + i, cmd, args }), `${member} ${cmd}`);
  }
  await page.context().close();
});

test('message events settle the call with their id; other ids, repeats and other shapes do nothing', async () => {
  const page = await openWithHost(browser, blankUrl);
  // What the host delivers, in order ("$id" is the call's id, "$next" the id no call has yet,
  // "$text" the id as a string), and how the call ends.
  const rows = [
    ['resolved', [{ id: '$id', ok: true, value: { version: '1.4.2', files: [1, 2] } }],
      { ok: { version: '1.4.2', files: [1, 2] } }],
    ['resolved with null', [{ id: '$id', ok: true, value: null }], { ok: null }],
    ['rejected', [{ id: '$id', ok: false, value: 'not enough space on C:' }], { err: 'not enough space on C:' }],
    ['another id first', [{ id: '$next', ok: false, value: 'not mine' }, { id: '$id', ok: true, value: 2 }], { ok: 2 }],
    ['a second answer', [{ id: '$id', ok: false, value: 'first' }, { id: '$id', ok: true, value: 'second' }],
      { err: 'first' }],
    ['other shapes first', [
      '{"id":$id,"ok":true,"value":"as text"}', null, 7, [], {}, { id: '$text', ok: true, value: 'text id' },
      { id: '$id', value: 'no ok' }, { id: '$id', ok: 'true', value: 'ok as text' }, { ok: true, value: 'no id' },
      { id: '$id', ok: true, value: 'last' },
    ], { ok: 'last' }],
  ];
  for (const [name, messages, want] of rows) {
    const got = await page.evaluate(async (list) => {
      const call = window.__SHELL__.core.invoke('check', { full: false });
      const id = JSON.parse(window.__host.posted.at(-1).message).id;
      const ids = { $id: id, $next: id + 1, $text: String(id) };
      const fill = (v) => (typeof v === 'string' && v in ids ? ids[v] : v);
      for (const m of list) {
        if (typeof m === 'string') window.__host.deliver(m.replace('$id', id));
        else if (m === null || typeof m !== 'object' || Array.isArray(m)) window.__host.deliver(m);
        else window.__host.deliver(Object.fromEntries(Object.entries(m).map(([k, v]) => [k, fill(v)])));
      }
      return call.then((ok) => ({ ok }), (err) => ({ err }));
    }, messages);
    assert.deepEqual(got, want, name);
  }
  assert.deepEqual(await errors(page), []);
  await page.context().close();
});

test('events reach the listeners of their name until unlisten; a throwing handler spoils nothing', async () => {
  const page = await openWithHost(browser, blankUrl);
  await page.evaluate(async () => {
    const S = window.__SHELL__;
    window.__got = { all: [], payloads: [], done: [] };
    await S.event.listen('progress', () => {
      throw new Error('handler failed');
    });
    window.__stop = await S.event.listen('progress', (e) => window.__got.all.push(e));
    await S.event.listen('progress', (e) => window.__got.payloads.push(e.payload));
    await S.event.listen('done', (e) => window.__got.done.push(e.payload));
  });
  const progress = { done: 1610612736, total: 8589934592, files_done: 3, files_total: 10, speed: 0 };
  // What the host delivers and the payloads the progress listeners get from it.
  const rows = [
    [{ event: 'progress', payload: progress }, [progress]],
    [{ event: 'progress', payload: null }, [null]],
    [{ event: 'progress', payload: 'text' }, ['text']],
    [{ event: 'finished', payload: progress }, []],
    [JSON.stringify({ event: 'progress', payload: progress }), []],
    [{ event: 7, payload: progress }, []],
  ];
  let seen = 0;
  for (const [data, want] of rows) {
    await deliver(page, data);
    const got = await page.evaluate(() => window.__got.payloads);
    assert.deepEqual(got.slice(seen), want, JSON.stringify(data));
    seen = got.length;
  }
  const all = await page.evaluate(() => window.__got.all);
  assert.equal(all.length, 3);
  for (const e of all) {
    assert.deepEqual(Object.keys(e).sort(), ['event', 'id', 'payload']);
    assert.equal(e.event, 'progress');
    assert.equal(typeof e.id, 'number');
  }
  assert.deepEqual(all[0].payload, progress);
  assert.deepEqual(await page.evaluate(() => window.__got.done), []);
  // Each progress event made the first handler throw; the error surfaces on its own.
  await page.waitForFunction(() => window.__host.errors.length === 3);
  assert.deepEqual(await errors(page), Array(3).fill('handler failed'));

  await page.evaluate(() => window.__stop());
  await deliver(page, { event: 'progress', payload: 5 });
  assert.equal((await page.evaluate(() => window.__got.all)).length, 3, 'unlistened');
  assert.deepEqual((await page.evaluate(() => window.__got.payloads)).at(-1), 5, 'still listening');
  await page.context().close();
});

test('the channel: chrome.webview when present, else the WebKit handler, else calls reject', async () => {
  // The host's objects, where the call goes, and the message listeners the script adds.
  const rows = [
    ['webview', 'webview', 1],
    ['both', 'webview', 1],
    ['webkit', 'webkit', 0],
    ['none', null, 0],
  ];
  for (const [kind, to, listeners] of rows) {
    const page = await openWithHost(browser, blankUrl, kind);
    const got = await page.evaluate(async () => {
      const call = window.__SHELL__.core.invoke('play');
      const sent = window.__host.posted.at(-1);
      if (sent && sent.to === 'webkit') window.__SHELL_IPC__.settle(JSON.parse(sent.message).id, true, 'answered');
      if (sent && sent.to === 'webview') {
        window.__host.deliver({ id: JSON.parse(sent.message).id, ok: true, value: 'answered' });
      }
      const outcome = await call.then((ok) => ({ ok }), (err) => ({ err }));
      return { posted: window.__host.posted, listeners: window.__host.listeners(), outcome };
    });
    assert.deepEqual(got.posted.map((p) => p.to), to ? [to] : [], kind);
    assert.equal(got.listeners, listeners, kind);
    if (to) {
      assert.deepEqual(got.outcome, { ok: 'answered' }, kind);
    } else {
      assert.equal(typeof got.outcome.err, 'string', kind);
      assert.notEqual(got.outcome.err, '', kind);
    }
    await page.context().close();
  }
});

test('the script defines one frozen object and one listener, and ids start afresh per document', async () => {
  const page = await openWithHost(browser, blankUrl);
  const before = await page.evaluate(() => {
    window.__first = window.__SHELL__;
    window.__SHELL__.core.invoke('check');
    return JSON.parse(window.__host.posted.at(-1).message).id;
  });
  await page.addScriptTag({ content: shellScript() });
  const state = await page.evaluate(() => {
    window.__SHELL__ = null;
    const S = window.__SHELL__;
    return {
      same: S === window.__first,
      listeners: window.__host.listeners(),
      frozen: [S, ...Object.values(S), window.__SHELL_IPC__].every(Object.isFrozen),
    };
  });
  assert.deepEqual(state, { same: true, listeners: 1, frozen: true });
  assert.deepEqual(await errors(page), []);

  // A new document: an answer meant for the old one's call does not settle the new call.
  await page.reload();
  const got = await page.evaluate(async (old) => {
    const call = window.__SHELL__.core.invoke('check');
    const id = JSON.parse(window.__host.posted.at(-1).message).id;
    window.__host.deliver({ id: old, ok: true, value: 'stale' });
    window.__host.deliver({ id, ok: true, value: 'fresh' });
    return { id, value: await call };
  }, before);
  assert.notEqual(got.id, before);
  assert.equal(got.value, 'fresh');
  await page.context().close();
});

test('the real page over chrome.webview: its calls, the install screen, the picker and a link', async () => {
  const page = await openWithHost(browser, url);
  const messages = async () => (await posted(page)).map((p) => JSON.parse(p.message));
  const answer = (id, ok, value) => deliver(page, { id, ok, value });
  await page.waitForFunction(() => window.__host.posted.some((p) => p.message.includes('"setup_info"')));
  const boot = await messages();
  assert.deepEqual(boot.map((m) => [m.cmd, m.args]), [
    ['site', { path: '/api/status' }], ['site', { path: '/api/launcher/news' }], ['setup_info', {}],
  ]);
  await answer(boot[0].id, false, 'site unreachable');
  await answer(boot[2].id, true, {
    game_dir: null, default_dir: 'C:\\Games\\Velkor', need_bytes: 8 * 2 ** 30, uninstall: false, version: '0.3.1',
  });
  await page.waitForFunction(() => !document.getElementById('setup').hidden);
  assert.ok(!(await page.locator('#main').isVisible()));
  assert.equal(await page.inputValue('#dir'), 'C:\\Games\\Velkor');
  assert.equal(await text(page, '#server'), 'Server status unknown');

  const space = (await messages()).at(-1);
  assert.deepEqual([space.cmd, space.args], ['free_space', { path: 'C:\\Games\\Velkor' }]);
  await answer(space.id, true, { free: 5 * 2 ** 30, total: 100 * 2 ** 30, drive: 'C:' });
  await page.waitForFunction(() => document.getElementById('freeinfo').textContent !== '');
  assert.equal(await text(page, '#drive'), 'Drive C:');
  assert.equal(await text(page, '#freeinfo'), '5.00 GB free of 100.00 GB');
  await screenshot(page, 'page-webview-install.png');

  await page.click('#browse');
  await page.waitForFunction(() => window.__host.posted.at(-1).message.includes('plugin:dialog|open'));
  const pick = (await messages()).at(-1);
  assert.deepEqual(pick.args, { options: { directory: true, title: 'Choose a folder for Velkor' } });
  await answer(pick.id, true, 'D:\\Games');
  await page.waitForFunction(() => document.getElementById('dir').value === 'D:\\Games\\Velkor');
  const again = (await messages()).at(-1);
  assert.deepEqual([again.cmd, again.args], ['free_space', { path: 'D:\\Games\\Velkor' }]);

  await page.getByText('Terms of service', { exact: true }).click();
  await page.waitForFunction(() => window.__host.posted.at(-1).message.includes('plugin:opener|open_url'));
  assert.deepEqual((await messages()).at(-1).args, { url: 'https://velkor.net/terms' });
  assert.deepEqual(await errors(page), []);
  await page.context().close();
});
