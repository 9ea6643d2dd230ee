import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, calls, settle, emit, text, screenshot } from './harness.mjs';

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

const GiB = 2 ** 30;
const setupInfo = (over = {}) => ({
  ok: { game_dir: 'C:\\Games\\Velkor', default_dir: 'C:\\Games\\Velkor', need_bytes: 8 * GiB,
    uninstall: false, version: '0.3.1', ...over },
});
const checkResult = (over = {}) => ({
  ok: { version: '1.4.2', installed_version: '1.4.2', files_total: 10, files_needed: 0,
    bytes_needed: 0, dir: 'C:\\Games\\Velkor', ...over },
});
const quietSite = { site: 'pending' };

const visible = (page, sel) => page.locator(sel).isVisible();
// The browser normalises "95.0%" to "95%"; compare the number.
const width = (page, sel) => page.locator(sel).evaluate((e) => parseFloat(e.style.width));
const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 5000 });
const msgIs = (page, t) => until(page, (x) => document.getElementById('msg').textContent === x, t);

test('gb formats byte counts in units of 1024', async () => {
  const page = await openPage(browser, url, { setup_info: 'pending', ...quietSite });
  const rows = [
    [0, '0.0 MB'], [524288000, '500.0 MB'], [1610612736, '1.50 GB'],
    [1073741823, '1024.0 MB'], [1073741824, '1.00 GB'],
  ];
  for (const [bytes, want] of rows) {
    assert.equal(await page.evaluate((b) => gb(b), bytes), want, `gb(${bytes})`);
  }
  await page.context().close();
});

test('launch screen: check without files needed ends ready to play', async () => {
  const page = await openPage(browser, url, { setup_info: setupInfo(), check: 'pending', ...quietSite });
  assert.equal(await text(page, '#msg'), 'Checking files…');
  assert.ok(await page.locator('#play').isDisabled());
  await until(page, () => window.__pending.check?.length === 1);
  assert.deepEqual(await calls(page, 'check'), [{ full: false }]);
  assert.ok(await page.locator('#repair').isDisabled());
  await settle(page, 'check', checkResult());
  await msgIs(page, 'Ready to play.');
  assert.equal(await text(page, '#ver'), 'Client 1.4.2 · Launcher 0.3.1');
  assert.equal(await width(page, '#fill'), 100);
  assert.ok(await page.locator('#play').isEnabled());
  assert.ok(await page.locator('#repair').isEnabled());
  assert.deepEqual(await calls(page, 'update'), []);
  await screenshot(page, 'page-launch.png');
  await page.context().close();
});

test('files needed: the download or update message, then update, then ready', async () => {
  const rows = [
    ['', 'Downloading the game (1.50 GB)…'],
    ['1.4.1', 'Updating 3 file(s) (1.50 GB)…'],
  ];
  for (const [installed, want] of rows) {
    const page = await openPage(browser, url, {
      setup_info: setupInfo(), ...quietSite, update: 'pending',
      check: checkResult({ installed_version: installed, files_needed: 3, bytes_needed: 1610612736 }),
    });
    await msgIs(page, want);
    assert.deepEqual(await calls(page, 'update'), [null]);
    assert.ok(await page.locator('#play').isDisabled());
    await settle(page, 'update', { ok: null });
    await msgIs(page, 'Ready to play.');
    assert.ok(await page.locator('#play').isEnabled());
    await page.context().close();
  }
});

test('a failed check or update shows the text in the error colour, Repair on, Play off', async () => {
  for (const responses of [
    { check: { err: 'cannot reach the update server: error sending request for url (https://x/)' } },
    { check: checkResult({ files_needed: 1, bytes_needed: 10 }), update: { err: '1 file(s) failed. First: a: b' } },
  ]) {
    const page = await openPage(browser, url, { setup_info: setupInfo(), ...quietSite, ...responses });
    const want = responses.update?.err ?? responses.check.err;
    await msgIs(page, want);
    assert.ok(await page.locator('#msg').evaluate((e) => e.classList.contains('err')));
    assert.equal(await page.locator('#msg').evaluate((e) => getComputedStyle(e).color), 'rgb(255, 143, 143)');
    assert.ok(await page.locator('#repair').isEnabled());
    assert.ok(await page.locator('#play').isDisabled());
    assert.equal(await text(page, '#detail'), 'Check your internet connection and press Repair files to try again.');
    // Repair runs a full check and clears the error colour.
    await page.evaluate(() => { window.__pending = {}; });
    await page.evaluate(() => { window.__SHELL__.core.invoke = ((orig) => (n, a) => n === 'check' ? (window.__calls.push({ name: n, args: a }), new Promise(() => {})) : orig(n, a))(window.__SHELL__.core.invoke); });
    await page.click('#repair');
    await msgIs(page, 'Checking every file…');
    assert.ok(!(await page.locator('#msg').evaluate((e) => e.classList.contains('err'))));
    assert.deepEqual((await calls(page, 'check')).at(-1), { full: true });
    await page.context().close();
  }
});

test('progress events move the bar and the detail line', async () => {
  const page = await openPage(browser, url, { setup_info: setupInfo(), check: 'pending', ...quietSite });
  const rows = [
    [{ done: 0, total: 0, files_done: 0, files_total: 0, speed: 0, file: '' }, 100, '0.0 MB / 0.0 MB · 0/0 files'],
    [{ done: 524288000, total: 1610612736, files_done: 1, files_total: 4, speed: 0, file: '' }, 32.6,
      '500.0 MB / 1.50 GB · 1/4 files'],
    [{ done: 524288000, total: 1610612736, files_done: 1, files_total: 4, speed: 10485760, file: '' }, 32.6,
      '500.0 MB / 1.50 GB · 1/4 files · 10.0 MB/s · 2 min left'],
  ];
  for (const [payload, want, detail] of rows) {
    await emit(page, 'progress', payload);
    assert.equal(await width(page, '#fill'), want);
    assert.equal(await text(page, '#detail'), detail);
  }
  await page.context().close();
});

test('server status', async () => {
  const rows = [
    [{ ok: {} }, 'dot down', 'Server status unknown'],
    [{ ok: { servers: [] } }, 'dot down', 'Server status unknown'],
    [{ ok: { servers: [{ name: 'Aldor', up: true, online: 312 }] } }, 'dot up', 'Aldor · online 312'],
    [{ ok: { servers: [{ name: 'Aldor', up: true, online: null }] } }, 'dot up', 'Aldor · online —'],
    [{ ok: { servers: [{ name: 'Aldor', up: true }] } }, 'dot up', 'Aldor · online —'],
    [{ ok: { servers: [{ name: 'Aldor', up: false, online: 3 }, { name: 'B', up: true }] } }, 'dot down', 'Aldor · offline'],
    [{ err: 'error sending request for url (https://x/api/status)' }, 'dot', 'Server status unknown'],
  ];
  for (const [answer, dot, line] of rows) {
    const page = await openPage(browser, url, { setup_info: 'pending', site: 'pending' });
    await until(page, () => window.__pending.site?.length === 2);
    assert.deepEqual(await calls(page, 'site'), [{ path: '/api/status' }, { path: '/api/launcher/news' }]);
    await settle(page, 'site', answer);
    await until(page, (t) => document.getElementById('server').textContent === t, line);
    assert.equal(await page.locator('#dot').getAttribute('class'), dot);
    await page.context().close();
  }
});

test('news: first 15 entries as plain text, or the fixed texts', async () => {
  const items = Array.from({ length: 20 }, (_, i) => ({ date: `2026-12-${String(i + 1).padStart(2, '0')}`, text: `Entry ${i}` }));
  items[0].text = '<b>bold</b> & <img src=x onerror="window.__xss=1">\nsecond line';
  const rows = [
    [{ ok: { items } }, 15, null],
    [{ ok: {} }, 1, 'No news yet.'],
    [{ ok: { items: [] } }, 1, 'No news yet.'],
    [{ err: 'HTTP status server error (503 Service Unavailable) for url (https://x)' }, 1, 'News are unavailable right now.'],
  ];
  for (const [answer, count, only] of rows) {
    const page = await openPage(browser, url, { setup_info: 'pending', site: 'pending' });
    await until(page, () => window.__pending.site?.length === 2);
    assert.equal(await text(page, '#news'), 'Loading…');
    await page.evaluate(() => window.__pending.site.shift().resolve({}));  // status
    await settle(page, 'site', answer);
    await until(page, () => document.getElementById('news').textContent !== 'Loading…');
    assert.equal(await page.locator('#news > li').count(), count);
    if (only) {
      assert.equal(await text(page, '#news li.muted'), only);
    } else {
      assert.equal(await text(page, '#news li:first-child .text'), items[0].text);
      assert.equal(await text(page, '#news li:first-child .date'), '2026-12-01');
      assert.equal(await page.locator('#news img, #news b').count(), 0);
      assert.equal(await page.evaluate(() => window.__xss), undefined);
      const lines = await page.locator('#news li:first-child .text').evaluate((e) => e.getClientRects().length === 1 && e.offsetHeight > 30);
      assert.ok(lines, 'the line break is shown');
    }
    await page.context().close();
  }
});

test('install screen: folder, space, picker, agree box, install failure and success', async () => {
  const page = await openPage(browser, url, {
    setup_info: setupInfo({ game_dir: null }), ...quietSite,
    free_space: { ok: { free: 5 * GiB, total: 100 * GiB, drive: 'C:' } },
    install: { err: 'Program Files and Windows are not allowed: the game must be able to update itself there.' },
  });
  await until(page, () => document.getElementById('freeinfo').textContent !== '');
  assert.ok(await page.evaluate(() => document.body.classList.contains('setup-mode')));
  assert.ok(await visible(page, '#setup'));
  assert.ok(!(await visible(page, '#main')));
  assert.ok(!(await visible(page, '#newsbox')));
  assert.equal(await page.inputValue('#dir'), 'C:\\Games\\Velkor');
  assert.deepEqual(await calls(page, 'free_space'), [{ path: 'C:\\Games\\Velkor' }]);
  assert.equal(await text(page, '#drive'), 'Drive C:');
  assert.equal(await text(page, '#freeinfo'), '5.00 GB free of 100.00 GB');
  assert.equal(await width(page, '#used'), 95);
  assert.equal(await width(page, '#game'), 5);
  assert.equal(await page.locator('#freeinfo').evaluate((e) => getComputedStyle(e).color), 'rgb(255, 143, 143)');
  assert.equal(await page.locator('.crest').evaluate((e) => e.getBoundingClientRect().width), 220);
  await screenshot(page, 'page-install.png');

  // The folder picker appends "\Velkor" unless the choice already ends with it.
  const picks = [['D:\\', 'D:\\Velkor'], ['D:\\Games\\Velkor', 'D:\\Games\\Velkor'],
    ['d:\\games\\VELKOR', 'd:\\games\\VELKOR'], ['E:\\Games/', 'E:\\Games\\Velkor']];
  for (const [pick, want] of picks) {
    await page.evaluate((p) => { window.__pick = p; }, pick);
    await page.click('#browse');
    await until(page, (w) => document.getElementById('dir').value === w, want);
  }
  assert.deepEqual((await calls(page, 'dialog.open'))[0], { directory: true, title: 'Choose a folder for Velkor' });
  await page.evaluate(() => { window.__pick = null; });
  await page.click('#browse');
  assert.equal(await page.inputValue('#dir'), 'E:\\Games\\Velkor');

  // A folder typed by hand that is not on a drive.
  await page.evaluate(() => {
    window.__SHELL__.core.invoke = ((orig) => (n, a) => n === 'free_space'
      ? (window.__calls.push({ name: n, args: a }), Promise.reject('no such drive')) : orig(n, a))(window.__SHELL__.core.invoke);
  });
  await page.fill('#dir', 'X:\\Nowhere');
  await page.locator('#dir').press('Enter');
  await until(page, () => document.getElementById('drive').textContent === 'That drive does not exist');
  assert.equal(await text(page, '#freeinfo'), '');

  // Install stays disabled until the terms are agreed to.
  assert.ok(await page.locator('#install').isDisabled());
  await page.check('#agree');
  assert.ok(await page.locator('#install').isEnabled());
  await page.uncheck('#agree');
  assert.ok(await page.locator('#install').isDisabled());
  await page.check('#agree');
  await page.fill('#dir', '  C:\\Program Files\\Velkor ');
  await page.uncheck('#desk');
  await page.click('#install');
  await until(page, () => document.getElementById('setuperr').textContent !== '');
  assert.deepEqual((await calls(page, 'install')).at(-1), { path: '  C:\\Program Files\\Velkor ', desktop: false });
  assert.equal(await text(page, '#setuperr'), 'Program Files and Windows are not allowed: the game must be able to update itself there.');
  assert.equal(await text(page, '#install'), 'Install');
  assert.ok(await page.locator('#install').isEnabled());
  await page.context().close();
});

test('install success goes to the launch screen and checks', async () => {
  const page = await openPage(browser, url, {
    setup_info: setupInfo({ game_dir: '' }), ...quietSite,
    free_space: { ok: { free: 50 * GiB, total: 100 * GiB, drive: 'C:' } }, install: 'pending', check: 'pending',
  });
  await until(page, () => !document.getElementById('setup').hidden);
  await page.check('#agree');
  await page.click('#install');
  assert.equal(await text(page, '#install'), 'Installing…');
  assert.ok(await page.locator('#install').isDisabled());
  await settle(page, 'install', { ok: null });
  await until(page, () => window.__pending.check?.length === 1);
  assert.ok(!(await page.evaluate(() => document.body.classList.contains('setup-mode'))));
  assert.ok(await visible(page, '#main'));
  assert.ok(!(await visible(page, '#setup')));
  assert.deepEqual(await calls(page, 'install'), [{ path: 'C:\\Games\\Velkor', desktop: true }]);
  assert.deepEqual(await calls(page, 'check'), [{ full: false }]);
  await page.context().close();
});

test('uninstall screen: folder, size, failure and cancel', async () => {
  const page = await openPage(browser, url, {
    setup_info: setupInfo({ uninstall: true }), ...quietSite,
    uninstall_info: { ok: { dir: 'C:\\Games\\Velkor', bytes: 524288000 } },
    uninstall: { err: 'This folder does not look like an Velkor installation.' },
  });
  await until(page, () => !document.getElementById('remove').hidden);
  assert.ok(!(await visible(page, '#main')));
  assert.ok(!(await visible(page, '#setup')));
  assert.equal(await text(page, '#rmdir'), 'C:\\Games\\Velkor');
  assert.equal(await text(page, '#rmsize'), '500.0 MB will be freed.');
  assert.deepEqual(await calls(page, 'check'), []);
  await screenshot(page, 'page-uninstall.png');
  await page.click('#rmgo');
  await until(page, () => document.getElementById('rmerr').textContent !== '');
  assert.equal(await text(page, '#rmerr'), 'This folder does not look like an Velkor installation.');
  assert.equal(await text(page, '#rmgo'), 'Uninstall');
  assert.ok(await page.locator('#rmgo').isEnabled());
  // A page may not close a window it did not open; record the call instead.
  await page.evaluate(() => { window.close = () => window.__calls.push({ name: 'window.close', args: null }); });
  await page.click('#rmcancel');
  assert.deepEqual(await calls(page, 'window.close'), [null]);
  assert.deepEqual(await calls(page, 'uninstall'), [null]);
  await page.context().close();
});

test('play: starting text, failure re-enables the buttons', async () => {
  const page = await openPage(browser, url, {
    setup_info: setupInfo(), ...quietSite, check: checkResult(),
    play: { err: 'cannot start the game: The system cannot find the file specified. (os error 2)' },
  });
  await msgIs(page, 'Ready to play.');
  await page.click('#play');
  await msgIs(page, 'cannot start the game: The system cannot find the file specified. (os error 2)');
  assert.ok(await page.locator('#msg').evaluate((e) => e.classList.contains('err')));
  assert.ok(await page.locator('#play').isEnabled());
  assert.ok(await page.locator('#repair').isEnabled());
  assert.deepEqual(await calls(page, 'play'), [null]);
  await page.context().close();
});

test('links go to the URL opener, never a navigation', async () => {
  const page = await openPage(browser, url, { setup_info: setupInfo({ game_dir: null }), ...quietSite, free_space: 'pending' });
  await until(page, () => !document.getElementById('setup').hidden);
  for (const name of ['Website', 'Create account', 'Discord', 'Terms of service', 'Privacy policy']) {
    await page.getByText(name, { exact: true }).click();
  }
  const opened = await calls(page, 'opener.openUrl');
  assert.equal(opened.length, 5);
  assert.ok(opened.every((u) => u.startsWith('https://')));
  assert.deepEqual(opened.slice(0, 2).map((u) => new URL(u).pathname), ['/', '/register']);
  assert.deepEqual(opened.slice(3).map((u) => new URL(u).pathname), ['/terms', '/privacy']);
  assert.ok(!(await page.isChecked('#agree')), 'the terms links do not tick the box');
  assert.ok(page.url().endsWith('/index.html'));
  await page.context().close();
});

test('layout at 1000 x 620 follows the style table', async () => {
  const page = await openPage(browser, url, { setup_info: setupInfo(), ...quietSite, check: checkResult() });
  await msgIs(page, 'Ready to play.');
  await page.evaluate(() => document.fonts.ready);
  const box = (sel) => page.locator(sel).evaluate((e) => {
    const r = e.getBoundingClientRect();
    return { x: r.x, y: r.y, w: r.width, h: r.height };
  });
  assert.equal((await box('.left')).w, 380);
  assert.equal((await box('.right')).w, 620);
  const play = await box('#play');
  assert.ok(play.w >= 220 && play.h === 58, JSON.stringify(play));
  assert.equal((await box('.crest')).w, 140);
  assert.equal((await box('.bar')).h, 10);
  assert.equal((await box('#dot')).w, 9);
  // The launch screen sits at the bottom of the right column.
  const foot = await box('.foot');
  assert.ok(Math.abs(foot.y + foot.h - (620 - 22)) <= 1, JSON.stringify(foot));
  for (const sel of ['#setup', '#remove']) {
    assert.equal(await page.locator(sel).evaluate((e) => getComputedStyle(e).display), 'none');
  }
  assert.equal(await page.evaluate(() => document.documentElement.scrollHeight), 620);
  assert.equal(await page.locator('h2').evaluate((e) => getComputedStyle(e).fontFamily), 'Cinzel, Georgia, serif');
  assert.ok(await page.evaluate(() => document.fonts.check('700 22px Cinzel')));
  // A disabled big button shows no glow.
  await page.evaluate(() => { document.getElementById('play').disabled = true; });
  assert.equal(await page.locator('#play').evaluate((e) => getComputedStyle(e).boxShadow), 'none');
  await page.context().close();
});

// Long texts without a break point: an object URL and a deep folder.
const hex = '0123456789abcdef'.repeat(4);
const longError = '2 file(s) failed. First: data/maps/eldmoor_west.pak: HTTP status server error ' +
  `(503 Service Unavailable) for url (https://cdn.example/objects/${hex}.zst)`;
const longPath = ('D:\\Games\\' + 'EldmoorWestEdition'.repeat(7)).slice(0, 113) + '\\Velkor';

// Every displayed box of the right column lies inside the window and no text runs out of its box
// (the folder field scrolls its own text).
async function assertInsideWindow(page) {
  const bad = await page.locator('.right').evaluate((root) => {
    const out = [];
    for (const e of [root, ...root.querySelectorAll('*')]) {
      if (e.getClientRects().length === 0) continue;
      const r = e.getBoundingClientRect();
      const spills = e.tagName !== 'INPUT' && e.scrollWidth > e.clientWidth + 1;
      if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight || spills) {
        out.push(`${e.id || e.className || e.tagName} ${JSON.stringify(r)} ${e.scrollWidth}/${e.clientWidth}`);
      }
    }
    return out;
  });
  assert.deepEqual(bad, []);
}

// The control is wholly inside the window and is what a click at its centre reaches.
async function assertReachable(page, sel) {
  const r = await page.locator(sel).evaluate((e) => {
    const b = e.getBoundingClientRect();
    const hit = document.elementFromPoint(b.x + b.width / 2, b.y + b.height / 2);
    return { left: b.left, top: b.top, right: b.right, bottom: b.bottom, hit: e.contains(hit) };
  });
  assert.ok(r.left >= 0 && r.top >= 0 && r.right <= 1000 && r.bottom <= 620 && r.hit, `${sel} ${JSON.stringify(r)}`);
}

test('long texts keep every screen and its controls inside the window', async () => {
  const rows = [
    {
      name: 'page-long-update-error.png',
      responses: { setup_info: setupInfo(), check: checkResult({ files_needed: 2, bytes_needed: 10 }), update: { err: longError } },
      ready: (page) => msgIs(page, longError),
      controls: ['#play', '#repair'],
      clicks: [['#repair', 'check', 2]],
    },
    {
      name: 'page-long-play-error.png',
      responses: { setup_info: setupInfo({ game_dir: longPath }), check: checkResult({ version: hex }),
        play: { err: `cannot start the game: ${longPath}\\${hex}.exe` } },
      ready: async (page) => {
        await msgIs(page, 'Ready to play.');
        await page.click('#play');
        await msgIs(page, `cannot start the game: ${longPath}\\${hex}.exe`);
      },
      controls: ['#play', '#repair'],
      clicks: [['#play', 'play', 2], ['#repair', 'check', 2]],
    },
    {
      name: 'page-long-install-error.png',
      responses: { setup_info: setupInfo({ game_dir: null, default_dir: longPath }),
        free_space: { ok: { free: 50 * GiB, total: 100 * GiB, drive: 'D:' } }, install: { err: `${longError} ${longPath}` } },
      ready: async (page) => {
        await until(page, () => document.getElementById('freeinfo').textContent !== '');
        await page.check('#agree');
        await page.click('#install');
        await until(page, () => document.getElementById('setuperr').textContent !== '');
      },
      controls: ['#dir', '#browse', '#install', '#agree'],
      clicks: [['#browse', 'dialog.open', 1], ['#install', 'install', 2]],
    },
    {
      name: 'page-long-uninstall-error.png',
      responses: { setup_info: setupInfo({ uninstall: true }), uninstall_info: { ok: { dir: longPath, bytes: 10 } },
        uninstall: { err: `cannot remove ${longPath}\\${hex}.pak` } },
      ready: async (page) => {
        await until(page, () => !document.getElementById('remove').hidden);
        await page.click('#rmgo');
        await until(page, () => document.getElementById('rmerr').textContent !== '');
      },
      controls: ['#rmcancel', '#rmgo'],
      clicks: [['#rmgo', 'uninstall', 2]],
    },
  ];
  assert.equal(longPath.length, 120);
  for (const row of rows) {
    const page = await openPage(browser, url, { ...quietSite, ...row.responses });
    await row.ready(page);
    await page.evaluate(() => document.fonts.ready);
    await assertInsideWindow(page);
    for (const sel of row.controls) await assertReachable(page, sel);
    await screenshot(page, row.name);
    for (const [sel, call, count] of row.clicks) {
      await page.click(sel);
      await until(page, ([n, c]) => window.__calls.filter((x) => x.name === n).length === c, [call, count]);
    }
    await page.context().close();
  }
});

test('the install error line sits 8 px above Install', async () => {
  const page = await openPage(browser, url, {
    setup_info: setupInfo({ game_dir: null }), ...quietSite, free_space: 'pending',
  });
  await until(page, () => !document.getElementById('setup').hidden);
  const gap = await page.evaluate(() =>
    document.getElementById('install').getBoundingClientRect().top -
    document.getElementById('setuperr').getBoundingClientRect().bottom);
  assert.equal(gap, 8);
  await page.context().close();
});

test('the detail line breaks between parts, never between a number and its unit', async () => {
  const page = await openPage(browser, url, { setup_info: setupInfo(), check: 'pending', ...quietSite });
  await emit(page, 'progress', { done: 1e9, total: 9 * GiB, files_done: 1234, files_total: 5678, speed: 12163482, file: '' });
  const want = '953.7 MB / 9.00 GB · 1234/5678 files · 11.6 MB/s · 12 min left';
  assert.equal(await text(page, '#detail'), want);
  // At each width, the line each character sits on; a number and its unit share one.
  for (let w = 60; w <= 340; w += 10) {
    const tops = await page.locator('#detail').evaluate((e, px) => {
      e.style.maxWidth = `${px}px`;
      const out = [];
      const walk = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        for (let i = 0; i < n.length; i++) {
          const r = document.createRange();
          r.setStart(n, i);
          r.setEnd(n, i + 1);
          out.push(Math.round(r.getBoundingClientRect().top));
        }
      }
      return out;
    }, w);
    for (const m of want.matchAll(/[\d./]+ (MB\/s|MB|GB|files|min left)/g)) {
      assert.equal(tops[m.index], tops[m.index + m[0].length - 1], `"${m[0]}" at ${w} px`);
    }
    if (w === 200) assert.ok(new Set(tops).size > 1, 'the line wraps at 200 px');
  }
  await page.context().close();
});

test('Repair files lights up on hover only while it is enabled', async () => {
  const page = await openPage(browser, url, { setup_info: setupInfo(), check: 'pending', ...quietSite });
  await until(page, () => document.getElementById('repair').disabled);
  const colour = () => page.locator('#repair').evaluate((e) => getComputedStyle(e).color);
  const b = await page.locator('#repair').boundingBox();
  const muted = 'rgb(163, 154, 133)';
  assert.equal(await colour(), muted);
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
  assert.equal(await colour(), muted);
  await page.mouse.move(0, 0);
  await settle(page, 'check', checkResult());
  await msgIs(page, 'Ready to play.');
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
  assert.equal(await colour(), 'rgb(244, 212, 136)');
  await page.context().close();
});

test('numbers keep a decimal point under a German browser locale', async () => {
  const de = { locale: 'de-DE' };
  const page = await openPage(browser, url, { setup_info: setupInfo(), check: 'pending', ...quietSite }, de);
  assert.equal(await page.evaluate(() => (1.5).toLocaleString()), '1,5');
  await emit(page, 'progress', { done: 524288000, total: 1610612736, files_done: 1, files_total: 4, speed: 12163482, file: '' });
  assert.equal(await text(page, '#detail'), '500.0 MB / 1.50 GB · 1/4 files · 11.6 MB/s · 2 min left');
  assert.equal(await page.locator('#fill').evaluate((e) => e.style.width), '32.6%');
  await settle(page, 'check', checkResult({ files_needed: 3, bytes_needed: 1610612736 }));
  await msgIs(page, 'Updating 3 file(s) (1.50 GB)…');
  await page.context().close();

  const setup = await openPage(browser, url, {
    setup_info: setupInfo({ game_dir: null }), ...quietSite,
    free_space: { ok: { free: 500 * GiB, total: 1000 * GiB, drive: 'C:' } },
  }, de);
  await until(setup, () => document.getElementById('freeinfo').textContent !== '');
  assert.equal(await text(setup, '#freeinfo'), '500.00 GB free of 1000.00 GB');
  assert.equal(await setup.locator('#game').evaluate((e) => e.style.width), '0.8%');
  await setup.context().close();
});
