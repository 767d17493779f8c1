// The servers page in Chromium against the real coord, with loopback
// stand-ins for three traffic relays (a TCP listener with a metrics page of
// two byte series 10 and 5 and clients NaN; a metrics address on
// "localhost" that redirects; a region without a metrics address) and a 1536-byte
// "coord.bak-1" beside the executable: the relay inside the coordinator's
// card with its bytes humanised, the redirect there too, the relay without a
// metrics address on a card of its own, the backups card, the live region replaced every 10 s,
// the settings form kept while it is edited with the drift banner when the
// stored value changes underneath, the coordinator rows, and the
// device-proof switch.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { consoleFixture } from './console_fixture.mjs';
import { coordBin, Screens, settled, settledRead } from './harness.mjs';

const metrics = http.createServer((req, res) => {
  if (req.url === '/metrics') {
    res.end('# TYPE vpn_derp_bytes_forwarded_total counter\n' +
      'vpn_derp_bytes_forwarded_total{proto="a"} 10\nvpn_derp_bytes_forwarded_total{proto="b"} 5\n' +
      'vpn_derp_clients_active NaN\nvpn_derp_packets_forwarded_total 3 1700000000000\n');
    return;
  }
  res.writeHead(302, { Location: '/metrics' });
  res.end();
});
await new Promise((r) => metrics.listen(0, '127.0.0.1', r));
const port = metrics.address().port;
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'coord-servers-'));
const regionsFile = path.join(dir, 'regions.json');
fs.writeFileSync(regionsFile, JSON.stringify([
  { regionId: 'lo', regionName: '本机中继', hostname: '127.0.0.1', port, tls: false },
  { regionId: 'moved', regionName: '跳转中继', hostname: '127.0.0.1', port, tls: false },
  { regionId: 'bare', regionName: '无指标中继', hostname: '127.0.0.1', port, tls: false },
]));
process.env.COORD_RELAY_METRICS = JSON.stringify({
  lo: `http://127.0.0.1:${port}/metrics`,
  moved: `http://localhost:${port}/moved`,
});
const backup = path.join(path.dirname(coordBin), 'coord.bak-1');
fs.writeFileSync(backup, Buffer.alloc(1536, 1));

const fx = consoleFixture({ extraArgs: ['--derp-regions-file', regionsFile] });
const screens = new Screens('servers');
after(() => {
  metrics.close();
  fs.rmSync(dir, { recursive: true, force: true });
  fs.rmSync(backup, { force: true });
  delete process.env.COORD_RELAY_METRICS;
});

const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const stored = (key) => fx.coord.sql(`SELECT value FROM coord_settings WHERE key = '${key}'`).trim();
const toastIs = (page, t) => page.waitForFunction((t) => {
  const el = document.getElementById('toast');
  return el && el.classList.contains('show') && el.textContent === t;
}, {}, t);

test('the live region shows the probed relays and the backups card the local copies', async () => {
  const { page, w } = await fx.signInOwner();
  await page.goto(`${fx.coord.base}/ui/admin/servers`, { waitUntil: 'load' });
  // The first cycle may still be running at the first paint; the poll
  // brings it within one interval.
  const relay = '#servers-live .srv-machine:first-child .srv-role-relay[data-region-id="lo"]';
  await page.waitForSelector(relay, { timeout: 15000 });
  // The page script humanises the count when a swap of the region settles,
  // a moment after the poll put it in: read where no swap is half done.
  const counter = (sel) => settledRead(page, (s) => {
    const e = document.querySelector(`${s} .v2-srv-bytes`);
    return { bytes: e.dataset.bytes, text: e.textContent, title: e.title };
  }, sel);
  const bytes = await counter(relay);
  assert.equal(bytes.bytes, '15');
  assert.equal(bytes.text, '15B');
  assert.match(bytes.title, /^15 字节/);
  const cards = await page.$$eval('#servers-live .srv-machine', (cs) => cs.map((c) => c.textContent));
  assert.equal(cards.length, 2, 'the coordinator with its two loopback relays, and the relay without metrics');
  assert.ok(cards[0].includes('跳转中继') && cards[0].includes('⚠ metrics HTTP 302'), cards[0]);
  assert.ok(cards[1].includes('无指标中继') && cards[1].includes('未配置抓取地址'), cards[1]);
  // The backups card, outside the body.
  const bak = await text(page, '#srv-backups');
  assert.ok(bak.includes('coord.bak-1') && bak.includes('1.5KB'), bak);
  assert.equal(await page.$('#servers-body #srv-backups'), null);
  await page.waitForSelector('#srv-device-proof[data-require-device-proof="off"]');
  await screens.shot(page, 'page', 'the coordinator with its loopback relay, two relays of their own, backups');

  // The poll replaces the live region (and only it) every 10 s.
  await page.evaluate(() => { window.__live = document.getElementById('servers-live'); });
  await page.waitForFunction(() => !window.__live.isConnected, { timeout: 15000 });
  assert.equal((await counter(relay)).text, '15B');
  assert.deepEqual(w.problems(), []);
  await page.close();
});

test('typing into the settings form shows no drift banner while the stored values stay', async () => {
  const { page, w } = await fx.signInOwner();
  await page.goto(`${fx.coord.base}/ui/admin/servers`, { waitUntil: 'load' });
  const input = '#srv-settings-form input[name="online_threshold"]';
  const banner = () => page.$eval('#srv-settings-drift', (e) => !e.hidden && e.textContent);
  await page.$eval(input, (i) => { i.value = ''; });
  await page.type(input, '10m');
  // The user goes on typing across two of the page's own polls (every
  // 10 s, the first 10 s after the load), each of which replaces the live
  // region and reconciles the form with it.
  for (const key of ['Backspace', 'm']) {
    await page.evaluate(() => { window.__live = document.getElementById('servers-live'); });
    await page.waitForFunction(() => !window.__live.isConnected, { timeout: 25000 });
    await settled(page);
    assert.equal(await page.$eval('#servers-live', (e) => e.dataset.srvOnlineThreshold), '2m0s');
    assert.equal(await banner(), false, 'no banner over the user\'s own typing');
    await page.focus(input);
    await page.keyboard.press(key);
  }
  assert.equal(await page.$eval(input, (i) => i.value), '10m');
  assert.deepEqual(w.problems(), []);
  await page.close();
});

test('a settings form being edited keeps its values and shows the drift banner', async () => {
  const { page, w } = await fx.signInOwner();
  await page.goto(`${fx.coord.base}/ui/admin/servers`, { waitUntil: 'load' });
  const input = '#srv-settings-form input[name="online_threshold"]';
  assert.equal(await page.$eval(input, (i) => i.value), '2m0s');
  // Another administrator changes the stored value meanwhile; the cache
  // picks it up on that box's save (here: the download-limits save).
  await page.$eval(input, (i) => { i.value = ''; });
  await page.type(input, '7m');
  fx.coord.sql("INSERT OR REPLACE INTO coord_settings (key, value, updated_at) VALUES ('online_threshold', '3m0s', '2026-01-01T00:00:00Z')");
  const other = await fx.signInOwner();
  await other.page.goto(`${fx.coord.base}/ui/admin/servers`, { waitUntil: 'load' });
  await other.page.click('#srv-limits-form button[type="submit"]');
  await toastIs(other.page, '下载并发已保存');
  await other.page.close();
  await page.waitForFunction(() => document.getElementById('servers-live').dataset.srvOnlineThreshold === '3m0s',
    { timeout: 15000 });
  await page.waitForSelector('#srv-settings-drift:not([hidden])');
  assert.match(await text(page, '#srv-settings-drift'), /^这些设置已被改动/);
  assert.equal(await page.$eval(input, (i) => i.value), '7m');
  await screens.shot(page, 'drift', 'the edited form kept, the banner above it');

  // Saving writes the user's values and clears the banner.
  await page.click('#srv-settings-form button[type="submit"]');
  await toastIs(page, '设置已保存');
  assert.equal(stored('online_threshold'), '7m0s');
  assert.equal(stored('open_registration'), 'false');
  assert.equal(await page.$eval(input, (i) => i.value), '7m0s');
  assert.equal(await page.$eval('#srv-settings-drift', (e) => e.hidden), true);

  // A refusal comes back as the error toast and writes nothing.
  await page.$eval(input, (i) => { i.value = 'abc'; });
  await page.click('#srv-settings-form button[type="submit"]');
  await toastIs(page, '无效时长: online_threshold');
  assert.equal(stored('online_threshold'), '7m0s');
  const problems = w.problems().filter((p) => !/^answer 400: POST \S+\/ui\/admin\/servers\/settings$/.test(p) &&
    !/status of 400/.test(p));
  assert.deepEqual(problems, []);
  await page.close();
});

test('a poll answer that comes after a write replaced the body is dropped without an error', async () => {
  const { page, w } = await fx.signInOwner();
  await page.goto(`${fx.coord.base}/ui/admin/servers`, { waitUntil: 'load' });
  // The live region's next poll is held until a write has replaced the body
  // (and the region with it).
  let held = null;
  const out = new Promise((resolve) => {
    page.on('request', (r) => {
      if (!held && r.method() === 'GET' && new URL(r.url()).pathname === '/ui/admin/servers/body') {
        held = r;
        resolve();
      } else {
        r.continue();
      }
    });
  });
  await page.setRequestInterception(true);
  await out;
  await page.evaluate(() => { window.__live = document.getElementById('servers-live'); });
  await page.click('#srv-limits-form button[type="submit"]');
  await toastIs(page, '下载并发已保存');
  assert.equal(await page.evaluate(() => window.__live.isConnected), false, 'the write replaced the region');
  const late = page.waitForResponse((r) => r.request() === held);
  held.continue();
  await late;
  await page.evaluate(() => { window.__fresh = document.getElementById('servers-live'); });
  // The next poll replaces the region the write brought in.
  await page.waitForFunction(() => !window.__fresh.isConnected, { timeout: 15000 });
  assert.deepEqual(w.problems(), []);
  await page.close();
});

test('coordinator rows and the device-proof switch', async () => {
  const { page } = await fx.signInOwner(() => true);
  await page.goto(`${fx.coord.base}/ui/admin/servers`, { waitUntil: 'load' });
  const rows = '#coord-servers-list .cs-row';
  assert.equal((await page.$$(rows)).length, 1);
  await page.click(`${rows} .cs-del`);
  await toastIs(page, '至少要保留 1 个 coord 服务器 —— 已留下一个空行');
  assert.equal((await page.$$(rows)).length, 1);
  await page.type(`${rows} input`, ' https://a.example.test ');
  await page.click('#cs-add');
  await page.type(`${rows}:nth-child(2) input`, 'https://a.example.test');
  await page.click('#cs-add');
  await page.click('#srv-coord-form button[type="submit"]');
  await toastIs(page, 'coord 服务器已保存');
  assert.equal(stored('coord_servers'), '["https://a.example.test"]');
  assert.equal((await page.$$(rows)).length, 1);

  await page.waitForSelector('#srv-device-proof[data-require-device-proof="off"]');
  await page.click('#srv-device-proof button[type="submit"]');
  await page.waitForSelector('dialog[open]');
  await screens.shot(page, 'device-proof-confirm', 'the confirmation before switching device proof on');
  await page.click('dialog[open] [data-dlg-ok]');
  await page.waitForSelector('#srv-device-proof[data-require-device-proof="on"]');
  await toastIs(page, '设备证明开关已更新');
  assert.equal(stored('require_device_proof'), 'true');
  assert.ok(fx.coord.stderr().split('\n').some((l) => l.endsWith('set require_device_proof=true ok')));
  await screens.shot(page, 'device-proof-on', 'device proof switched on');
  await page.close();
});
