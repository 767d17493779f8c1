// The download page in Chromium: the real coord over a release directory
// with every platform's installer; the Linux command, the plain-HTTP
// warning, both ways of the copy button, the uninstall section and a
// refused Host.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, Screens, startCoord, watch } from './harness.mjs';

let browser;
let coord;
let releaseDir;
const screens = new Screens('download');

function writeRelease(dir) {
  const files = {
    'velta-linux-install.tar.gz': 'linux installer',
    'velta-macos-install.tar.gz': 'macos installer',
    'velta-synology-install.tar.gz': 'synology installer',
    'velta-1.4.0-amd64.msi': 'msi',
    'velta-linux-amd64': 'agent binary',
    'velta-linux-arm64': 'agent binary arm64',
  };
  const listed = {};
  for (const [name, data] of Object.entries(files)) {
    fs.writeFileSync(path.join(dir, name), data);
    listed[name] = { sha256: crypto.createHash('sha256').update(data).digest('hex'), size: data.length };
  }
  fs.writeFileSync(path.join(dir, 'manifest.json'),
    JSON.stringify({ version: 'v1.4.0', released_at: '2026-12-10T08:00:00Z', files: listed }));
}

before(async () => {
  releaseDir = fs.mkdtempSync(path.join(os.tmpdir(), 'coord-release-'));
  writeRelease(releaseDir);
  browser = await launchBrowser();
  coord = await startCoord({ webuiPlain: false, extraArgs: ['--release-dir', releaseDir] });
});
after(async () => {
  await browser?.close();
  await coord?.stop();
  fs.rmSync(releaseDir, { recursive: true, force: true });
});

// Records when each copy button's text changes, by the page's own clock.
const recordLabels = () => {
  window.labelChanges = [];
  for (const b of document.querySelectorAll('.copy')) {
    new MutationObserver(() => window.labelChanges.push({ text: b.textContent, at: performance.now() }))
      .observe(b, { childList: true, characterData: true, subtree: true });
  }
};

async function clickAndWatch(page, card) {
  await page.evaluate(recordLabels);
  const clickedAt = await page.evaluate(() => performance.now());
  await page.click(`${card} .cmd .copy`);
  await page.waitForFunction((sel) => document.querySelector(sel).textContent === '已复制',
    { timeout: 5000 }, `${card} .cmd .copy`);
  return clickedAt;
}

async function labelsAfterReset(page) {
  await page.waitForFunction(() => window.labelChanges.length >= 2, { timeout: 10000 });
  return page.evaluate(() => window.labelChanges);
}

const linuxCard = 'section.card:nth-of-type(2)';

test('the page shows the Linux command and the warning, and copies it', async () => {
  const origin = coord.base;
  const port = new URL(origin).port;
  const want = `curl -fsSL http://127.0.0.1:${port}/v1/release/file/velta-linux-install.tar.gz | tar -xz && ` +
    `cd velta-linux-install && sudo ./deploy/agent/install-linux.sh http://127.0.0.1:${port} --auth-key="<你的auth-key>"`;
  await browser.defaultBrowserContext().overridePermissions(origin, ['clipboard-read', 'clipboard-write',
    'clipboard-sanitized-write']);
  const page = await browser.newPage();
  await page.setViewport({ width: 900, height: 900 });
  const w = watch(page);
  const res = await page.goto(`${origin}/download`, { waitUntil: 'networkidle0' });
  assert.equal(res.status(), 200);
  assert.equal(await page.title(), 'velta 安装下载');
  const headings = await page.$$eval('section.card h2', (hs) => hs.map((h) => h.textContent));
  assert.deepEqual(headings, ['macOS', 'Linux', '群晖 NAS(Synology DSM)', 'Windows']);
  assert.equal(await page.$eval(`${linuxCard} h2`, (h) => h.textContent), 'Linux');
  assert.equal(await page.$eval(`${linuxCard} .cmd pre`, (e) => e.textContent), want);
  const warning = await page.$eval('main > .warn', (e) => e.textContent);
  assert.match(warning, /明文 HTTP/);
  const rows = await page.$$eval('details.card tbody tr a', (as) => as.map((a) => a.getAttribute('href')));
  assert.deepEqual(rows, ['/v1/release/file/velta-linux-amd64?via=web', '/v1/release/file/velta-linux-arm64?via=web']);
  await screens.shot(page, 'download-page', 'the page over plain HTTP: warning above the cards');

  // The asynchronous clipboard (127.0.0.1 is a secure context).
  const clickedAt = await clickAndWatch(page, linuxCard);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), want);
  await screens.shot(page, 'download-copied', 'the Linux copy button after a click');
  const changes = await labelsAfterReset(page);
  assert.deepEqual(changes.map((c) => c.text), ['已复制', '复制']);
  assert.ok(changes[1].at - clickedAt >= 1500, `reset after ${changes[1].at - clickedAt} ms`);

  // The uninstall section: its own command box and labelled copy button.
  await page.click(`${linuxCard} details summary`);
  assert.equal(await page.$eval(`${linuxCard} details .copy`, (b) => b.getAttribute('aria-label')), '复制卸载命令');
  assert.equal(await page.$eval(`${linuxCard} details pre`, (e) => e.textContent),
    'sudo /usr/local/share/velta/uninstall-linux.sh');
  await page.click('details.card summary');
  await screens.shot(page, 'download-sections-open', 'the Linux uninstall section and the all-files table opened');
  assert.deepEqual(w.problems(), []);
  await page.close();
});

test('without the clipboard interface the older copy method runs', async () => {
  const page = await browser.newPage();
  const w = watch(page);
  // As on a plain-HTTP origin: navigator.clipboard is absent; the test keeps
  // a handle to read what was copied.
  await page.evaluateOnNewDocument(() => {
    window.realClipboard = navigator.clipboard;
    Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined });
  });
  await page.goto(`${coord.base}/download`, { waitUntil: 'networkidle0' });
  assert.equal(await page.evaluate(() => navigator.clipboard), undefined);
  await page.evaluate(() => window.realClipboard.writeText('stale'));
  await clickAndWatch(page, linuxCard);
  const want = await page.$eval(`${linuxCard} .cmd pre`, (e) => e.textContent);
  assert.equal(await page.evaluate(() => window.realClipboard.readText()), want);
  assert.equal(await page.$$eval('textarea', (t) => t.length), 0);  // the helper area is gone
  const changes = await labelsAfterReset(page);
  assert.deepEqual(changes.map((c) => c.text), ['已复制', '复制']);
  assert.deepEqual(w.problems(), []);
  await page.close();
});

test('behind an https proxy the warning is gone', async () => {
  const page = await browser.newPage();
  await page.setViewport({ width: 420, height: 900 });
  await page.setExtraHTTPHeaders({ 'X-Forwarded-Proto': 'https' });
  await page.goto(`${coord.base}/download`, { waitUntil: 'networkidle0' });
  assert.equal(await page.$('main > .warn'), null);
  assert.match(await page.$eval(`${linuxCard} .cmd pre`, (e) => e.textContent), /^curl -fsSL https:\/\/127\.0\.0\.1:/);
  await screens.shot(page, 'download-https-narrow', 'X-Forwarded-Proto https on a narrow screen: no warning');
  await page.close();
});

test('a Host that is not host[:port] is refused', async () => {
  const { port } = new URL(coord.base);
  for (const host of ['a;b', 'h"><script>alert(1)</script>', 'evil.example/x']) {
    const status = await new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port, path: '/download', headers: { Host: host } }, (r) => {
        r.resume();
        resolve(r.statusCode);
      });
      req.on('error', reject);
      req.end();
    });
    assert.equal(status, 400, host);
  }
});
