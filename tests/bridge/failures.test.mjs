// What the real page shows when the update fails, served and answered by the launcher under wine
// through the bridged runtime: the update server unreachable, then a damaged object, each with
// Repair files as the way out; and the page cannot leave the launcher's origin or open a window.
// At the display machine's DPI (VELKOR_BRIDGE_DPI).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  Bucket, World, appOrigin, clickInstall, dpi, ended, eventually, forgetRuntime, launchBrowser, makeCertificates,
  recordRuntime, shot, startBridge, step, until, winPath,
} from './bridge.mjs';

const errorColour = 'rgb(255, 143, 143)';
const retry = 'Check your internet connection and press Repair files to try again.';

// #msg as text and colour, #detail, and the two buttons.
const screen = (page) => page.evaluate(() => {
  const el = (id) => document.getElementById(id);
  return {
    msg: el('msg').textContent, colour: getComputedStyle(el('msg')).color, detail: el('detail').textContent,
    repair: !el('repair').disabled, play: !el('play').disabled,
  };
});

const failed = () => {
  const m = document.getElementById('msg');
  return m.classList.contains('err') && !document.getElementById('repair').disabled;
};

test(`the update server unreachable, then a damaged object, at ${dpi} DPI`, async () => {
  const world = new World('failures');
  const game = world.game;
  await recordRuntime();
  const tls = await makeCertificates(path.join(world.dir, 'tls'));
  await world.publish('2.1.0');
  // The site answers; the bucket's port is closed until the second part.
  const site = await new Bucket(tls, world.bucket).listen();
  const closed = await new Bucket(tls, world.bucket).listen();
  const port = closed.port;
  await closed.close();
  const bucket = new Bucket(tls, world.bucket);
  const base = `https://localhost:${port}/bucket/`;
  const browser = await launchBrowser();
  const bridge = await startBridge(browser);
  const env = world.env(bridge, { base, site: site.site, roots: tls.roots });
  let page;
  const seen = () => page;
  try {
    const download = world.start(world.downloaded, [], env);
    await step('the install by clicks', seen, async () => {
      const setup = await bridge.launcher((h) => h.program === winPath(world.downloaded), 'the downloaded launcher');
      page = setup.page;
      await until(page, 'the install screen', () => !document.getElementById('setup').hidden);
      await page.fill('#dir', winPath(game));
      await page.dispatchEvent('#dir', 'change');
      await until(page, 'the free space', () => / free of /.test(document.getElementById('freeinfo').textContent));
      await page.check('#agree');
      await clickInstall(page, download);
      await ended(setup, 'the downloaded launcher');
    });
    const copy = await step('the installed copy opens its page', seen, async () => {
      const l = await bridge.launcher((h) => h.program === winPath(path.join(game, 'Velkor.exe')), 'the installed copy');
      page = l.page;
      return l;
    });

    await step('the update server unreachable', seen, async () => {
      await until(page, 'the error', failed);
      assert.deepEqual(await screen(page), {
        msg: `cannot reach the update server: error sending request for url (${base}manifest.json)`,
        colour: errorColour, detail: retry, repair: true, play: false,
      });
      await shot(page, 'failure-unreachable');
    });

    await step('the page stays on the launcher\'s origin and opens no window', seen, async () => {
      await page.evaluate(() => { location.href = 'https://velkor.net/'; });
      await eventually('the launcher\'s answer to the navigation', () => copy.navigations.some((n) => n.uri === 'https://velkor.net/'));
      assert.deepEqual(copy.navigations.at(-1), { uri: 'https://velkor.net/', cancel: true });
      await page.evaluate(() => window.open('https://velkor.net/news', '_blank'));
      await eventually('the launcher\'s answer to the new window', () => copy.popups.length > 0);
      assert.deepEqual(copy.popups, [{ uri: 'https://velkor.net/news', handled: true }]);
      assert.equal(page.url(), `${appOrigin}/index.html`);
      assert.equal((await screen(page)).detail, retry, 'the document is the same');
    });

    // The server answers now, one object with a byte changed: Repair files checks everything and
    // downloads, and that one file fails.
    const damaged = 'data/maps/valley.bin';
    bucket.damaged = world.objectOf(damaged);
    await bucket.listen(port);
    await step('a damaged object', seen, async () => {
      await page.click('#repair');
      await until(page, 'the check to start again', () => document.getElementById('msg').textContent !== '' &&
        !document.getElementById('msg').classList.contains('err'));
      await until(page, 'the error', failed);
      assert.deepEqual(await screen(page), {
        msg: `1 file(s) failed. First: ${damaged}: Restored data doesn't match checksum`,
        colour: errorColour, detail: retry, repair: true, play: false,
      });
      assert.ok(bucket.requests.includes(`/bucket/${bucket.damaged}`));
      assert.equal(fs.existsSync(path.join(game, damaged)), false, `${damaged} is not placed`);
      assert.ok(fs.existsSync(path.join(game, 'data', 'maps', 'peaks.bin')), 'the other files are placed');
      await shot(page, 'failure-damaged');
    });

    await step('Repair files with the object whole', seen, async () => {
      bucket.damaged = null;
      await page.click('#repair');
      await until(page, 'Ready to play.', () => document.getElementById('msg').textContent === 'Ready to play.');
      assert.ok(fs.existsSync(path.join(game, damaged)));
      // The page closes its window; the launcher ends.
      await page.evaluate(() => window.close());
      await ended(copy, 'the launcher after window.close()');
    });

    await step('no page error, no refused resource', seen, async () => {
      for (const l of bridge.launchers) assert.deepEqual(l.problems, [], `process ${l.pid} ${l.program}`);
    });
  } finally {
    await world.stop(bridge);
    await bridge.close();
    await browser.close();
    await site.close();
    if (bucket.port) await bucket.close();
    await forgetRuntime();
  }
  fs.rmSync(world.dir, { recursive: true, force: true });
});
