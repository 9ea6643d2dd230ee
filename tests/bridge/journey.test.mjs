// The player's journey by clicks on the real page in Chromium, the page served and answered by
// the launcher under wine through the bridged runtime: the downloaded launcher installs, the
// installed copy updates and plays, a newer launcher release replaces it, and
// "Velkor.exe --uninstall" is cancelled once and then removes everything. At the display
// machine's DPI (VELKOR_BRIDGE_DPI).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
  Bucket, World, answerOf, appOrigin, clickInstall, dpi, ended, eventually, exitsWith0, forgetRuntime, gameFiles,
  launchBrowser, makeCertificates, makeGate, recordRuntime, shot, startBridge, step, until, winPath,
} from './bridge.mjs';

const gameVersion = '2.1.0';
// The project's version, as CTest passes it (else read where CMake reads it).
const launcherVersion = process.env.VELKOR_LAUNCHER_VERSION ??
  /project\(velkor VERSION ([\d.]+)/.exec(fs.readFileSync(new URL('../../CMakeLists.txt', import.meta.url), 'utf8'))[1];

// The page's own size texts (src/main.js).
const gb = (b) => (b >= 2 ** 30 ? (b / 2 ** 30).toFixed(2) + ' GB' : (b / 2 ** 20).toFixed(1) + ' MB');
const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
const text = (page, sel) => page.locator(sel).textContent();
const visible = (page, id) => page.evaluate((i) => !document.getElementById(i).hidden, id);

// Every resource the page needs, served by the launcher with its type, and in use by the page.
async function assertAssets(launcher) {
  const want = {
    '/index.html': 'text/html', '/main.js': 'text/javascript', '/style.css': 'text/css',
    '/assets/crest.png': 'image/png', '/assets/bg.jpg': 'image/jpeg', '/assets/cinzel.woff2': 'font/woff2',
  };
  await until(launcher.page, 'the crest, the background and the font', () => {
    const crest = document.querySelector('img.crest');
    return crest.complete && crest.naturalWidth > 0 && [...document.fonts].some((f) => f.family.includes('Cinzel') && f.status === 'loaded');
  });
  for (const [rel, type] of Object.entries(want)) {
    const served = launcher.served.find((s) => s.uri === appOrigin + rel);
    assert.ok(served, `${rel} was requested from the launcher`);
    assert.equal(served.status, 200, rel);
    assert.ok(served.type.startsWith(type), `${rel} came as ${served.type}`);
  }
  // The launcher's policy is in force in the engine: an inline script does not run.
  const before = launcher.problems.length;
  const violation = await launcher.page.evaluate(() => new Promise((resolve) => {
    document.addEventListener('securitypolicyviolation', (e) => resolve(`${e.violatedDirective} ${e.blockedURI}`), { once: true });
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.head.append(s);
    // An inline script that is let through runs at once.
    if (window.__inlineRan) resolve('no violation: the inline script ran');
  }));
  assert.equal(violation, 'script-src-elem inline');
  assert.equal(await launcher.page.evaluate(() => window.__inlineRan), undefined);
  const refused = launcher.problems.splice(before);
  assert.ok(refused.every((p) => p.includes('inline script violates the following Content Security Policy directive')), refused.join('\n'));
}

test(`the journey by clicks at ${dpi} DPI: install, update, play, a new launcher, uninstall`, async () => {
  const world = new World('journey');
  const game = world.game;
  const installed = path.join(game, 'Velkor.exe');
  const installedName = winPath(installed);
  await recordRuntime();
  const tls = await makeCertificates(path.join(world.dir, 'tls'));
  await world.publish(gameVersion);
  const withRelease = await world.publishLauncher('0.4.0');
  const bucket = await new Bucket(tls, world.bucket).listen();
  const browser = await launchBrowser();
  const bridge = await startBridge(browser);
  const env = world.env(bridge, { base: bucket.base, site: bucket.site, roots: tls.roots });
  let page;
  const seen = () => page;
  try {
    // The downloaded launcher: the install screen.
    const download = world.start(world.downloaded, [], env);
    const setup = await step('the downloaded launcher opens its page', seen, async () => {
      const l = await bridge.launcher((h) => h.program === winPath(world.downloaded), 'the downloaded launcher');
      page = l.page;
      assert.equal(l.navigated.uri, `${appOrigin}/index.html`);
      assert.equal(l.navigated.dpi, dpi, 'the window\'s DPI is the display\'s');
      // The window's page is 1000 x 620 at any DPI.
      assert.deepEqual(page.viewportSize(), { width: 1000, height: 620 },
        `bounds ${l.navigated.width} x ${l.navigated.height} at ${l.navigated.dpi} DPI`);
      return l;
    });
    await step('the install screen', seen, async () => {
      await until(page, 'the install screen', () => !document.getElementById('setup').hidden);
      assert.equal(await visible(page, 'main'), false);
      assert.equal(await page.inputValue('#dir'), 'C:\\Games\\Velkor');
      assert.deepEqual(setup.navigations, [{ uri: `${appOrigin}/index.html`, cancel: false }]);
      await assertAssets(setup);
      await until(page, 'the server status from the site', () => document.getElementById('server').textContent === 'Vathe · online 42')
        .catch((e) => {
          // What the launcher answered the page's site calls, for the failure's message.
          const ids = setup.transcript.filter((t) => t.call?.cmd === 'site').map((t) => t.call.id);
          const answers = setup.transcript.filter((t) => ids.includes(t.delivered?.id)).map((t) => t.delivered);
          e.message += `\nthe site calls were answered: ${JSON.stringify(answers)}`;
          throw e;
        });
      assert.equal(await text(page, '#news .text'), 'The bridge over the Vathe is open.');
      assert.equal(await page.evaluate(() => window.devicePixelRatio), dpi / 96);
    });
    await step('the game folder and its free space', seen, async () => {
      await page.fill('#dir', winPath(game));
      await page.dispatchEvent('#dir', 'change');
      await until(page, 'the free space of drive Z:', () => document.getElementById('drive').textContent === 'Drive Z:' &&
        / free of /.test(document.getElementById('freeinfo').textContent));
      assert.match(await text(page, '#freeinfo'), /^\d+\.\d+ (GB|MB) free of \d+\.\d+ (GB|MB)$/);
      await shot(page, 'install');
    });
    await step('the licence box and Install', seen, async () => {
      assert.equal(await page.isDisabled('#install'), true, 'Install before the box is ticked');
      await page.check('#agree');
      assert.equal(await page.isDisabled('#install'), false, 'Install once the box is ticked');
      bucket.gate = makeGate();
      await clickInstall(page, download);
      await ended(setup, 'the downloaded launcher');
      // The launcher ended once the page had the answer.
      const { answer, scriptAfter } = answerOf(setup, 'install');
      assert.deepEqual([answer?.ok, scriptAfter], [true, true], JSON.stringify(setup.transcript.slice(-6)));
      // The page's check that follows the install is not started by a launcher that is ending,
      // so its last screen shows no error.
      const refused = setup.transcript.filter((e) => e.delivered && e.delivered.ok === false);
      assert.deepEqual(refused, [], 'answers the ending launcher gave');
      assert.ok(fs.readFileSync(installed).equals(fs.readFileSync(world.downloaded)), 'the launcher copied into the game folder');
    });

    // The installed copy checks and updates by itself, then plays.
    const copy = await step('the installed copy opens its page', seen, async () => {
      const l = await bridge.launcher((h) => h.program === installedName, 'the installed copy');
      page = l.page;
      return l;
    });
    const total = world.zsizeTotal;
    const files = Object.keys(gameFiles).length;
    await step('the download with its progress', seen, async () => {
      // The objects stop half-way until the page has shown a progress between the ends.
      await until(page, 'a progress between 0 and 100 %', ([t, n]) => {
        const w = parseFloat(document.getElementById('fill').style.width);
        const m = /^(\d+\.\d) MB \/ (\d+\.\d) MB · (\d+)\/(\d+) files/.exec(document.getElementById('detail').textContent);
        return w > 0 && w < 100 && m !== null && m[2] === t && Number(m[4]) === n && Number(m[3]) < n;
      }, [gb(total).replace(' MB', ''), files]);
      assert.deepEqual(await page.locator('#msg').evaluate((m) => [m.textContent, m.className]),
        [`Downloading the game (${gb(total)})…`, 'msg']);
      assert.equal(await page.isDisabled('#play'), true);
      await shot(page, 'downloading');
      bucket.gate.open();
      await until(page, 'Ready to play.', () => document.getElementById('msg').textContent === 'Ready to play.');
      assert.equal(await page.evaluate(() => document.getElementById('fill').style.width), '100%');
      assert.equal(await text(page, '#detail'), '');
      assert.equal(await text(page, '#ver'), `Client ${gameVersion} · Launcher ${launcherVersion}`);
      assert.equal(await page.isDisabled('#play'), false);
      assert.equal(await page.isDisabled('#repair'), false);
      for (const [rel, bytes] of Object.entries(gameFiles)) {
        assert.equal(sha256(fs.readFileSync(path.join(game, rel))), sha256(bytes()), rel);
      }
      await shot(page, 'ready');
    });
    await step('Play', seen, async () => {
      await page.click('#play');
      await eventually('the game to record its folder', () => fs.existsSync(world.record));
      assert.equal(fs.readFileSync(world.record, 'utf8'), winPath(path.join(game, 'bin')));
      await ended(copy, 'the launcher after Play');
      const { answer, scriptAfter } = answerOf(copy, 'play');
      assert.deepEqual([answer?.ok, scriptAfter], [true, true], JSON.stringify(copy.transcript.slice(-6)));
    });

    // A newer launcher in the update list, served once: the check replaces the installed launcher
    // and the new one starts and checks again.
    bucket.manifestOnce = withRelease;
    const again = world.start(installed, [], env);
    await step('a newer launcher replaces the installed one', seen, async () => {
      const old = await bridge.launcher((h) => h.program === installedName, 'the installed launcher');
      page = old.page;
      await exitsWith0(again, 'the replaced launcher');
      await ended(old, 'the replaced launcher');
      assert.equal(bucket.manifestOnce, null, 'the list with the release was fetched');
      assert.ok(fs.readFileSync(installed).equals(world.release), 'Velkor.exe is the new release');
      assert.equal(fs.existsSync(path.join(game, 'Velkor.new.exe')), false);
    });
    await step('the new launcher checks and is ready', seen, async () => {
      const renewed = await bridge.launcher((h) => h.program === installedName, 'the new launcher');
      page = renewed.page;
      await until(page, 'Ready to play.', () => document.getElementById('msg').textContent === 'Ready to play.');
      assert.equal(await text(page, '#detail'), '');
      fs.rmSync(world.record);
      await page.click('#play');
      await eventually('the game to record its folder', () => fs.existsSync(world.record));
      await ended(renewed, 'the new launcher after Play');
    });

    // The removal screen: Cancel closes the window and the launcher ends.
    const cancelled = world.start(installed, ['--uninstall'], env);
    await step('the uninstall screen and Cancel', seen, async () => {
      const l = await bridge.launcher((h) => h.program === installedName, 'the uninstall screen');
      page = l.page;
      await until(page, 'the uninstall screen', () => !document.getElementById('remove').hidden);
      // The replaced launcher, Velkor.old.exe, is removed by the first start after it has ended
      // (the new launcher's own start may come while it still runs, and then leaves it).
      assert.equal(fs.existsSync(path.join(game, 'Velkor.old.exe')), false, 'Velkor.old.exe');
      assert.equal(await visible(page, 'main'), false);
      assert.equal(await text(page, '#rmdir'), winPath(game));
      await until(page, 'the size to free', () => document.getElementById('rmsize').textContent !== '');
      const bytes = Object.values(gameFiles).reduce((sum, bytes) => sum + bytes().length, 0);
      assert.equal(await text(page, '#rmsize'), `${gb(bytes)} will be freed.`);
      await shot(page, 'uninstall');
      await page.click('#rmcancel');
      await exitsWith0(cancelled, 'the launcher after Cancel');
      await ended(l, 'the launcher after Cancel');
      assert.equal(l.closeRequests, 1, 'window.close() was asked once');
      assert.ok(fs.existsSync(installed), 'Cancel removes nothing');
    });

    // Uninstall removes the game and the launcher; the folder goes once the launcher has ended.
    const removal = world.start(installed, ['--uninstall'], env);
    await step('Uninstall', seen, async () => {
      const l = await bridge.launcher((h) => h.program === installedName, 'the uninstall screen, again');
      page = l.page;
      await until(page, 'the uninstall screen', () => !document.getElementById('remove').hidden);
      await page.click('#rmgo');
      await exitsWith0(removal, 'the launcher after Uninstall');
      await ended(l, 'the launcher after Uninstall');
      const { answer, scriptAfter } = answerOf(l, 'uninstall');
      assert.deepEqual([answer?.ok, scriptAfter], [true, true], JSON.stringify(l.transcript.slice(-6)));
      await eventually('the game folder to go', () => !fs.existsSync(game));
    });

    await step('no page error, no refused resource, no stray process', seen, async () => {
      for (const l of bridge.launchers) assert.deepEqual(l.problems, [], `process ${l.pid} ${l.program}`);
      assert.deepEqual(bridge.launchers.map((l) => l.program), [
        winPath(world.downloaded), installedName, installedName, installedName, installedName, installedName,
      ]);
    });
  } finally {
    await world.stop(bridge);
    bucket.gate?.open();
    await bridge.close();
    await browser.close();
    await bucket.close();
    await forgetRuntime();
  }
  fs.rmSync(world.dir, { recursive: true, force: true });
});
