// Device actions, the bulk kick with its password and device control in
// Chromium against the real coord. The owner's seven devices are enrolled
// by the scripted agent; the page comes through a loopback proxy naming
// desk-a's overlay address (X-Forwarded-For), so desk-a is the machine at
// hand. The walk: a bulk kick of desk-a, box-b and cam-c (desk-a skipped, a
// wrong password shown in the dialog, then the right one, two requests
// marked as bulk), a second run without the password, the single-device
// writes and control refusals, the password limiter, and the one-click
// upgrade of a device gone offline since the page was drawn.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { consoleFixture, q } from './console_fixture.mjs';
import { ScriptedAgent, Screens, clickSwapped } from './harness.mjs';

const LATEST = 'v1.45.0';
const releaseDir = fs.mkdtempSync(path.join(os.tmpdir(), 'coord-release-'));
{
  const data = 'agent binary';
  fs.writeFileSync(path.join(releaseDir, 'velta-linux-amd64'), data);
  fs.writeFileSync(path.join(releaseDir, 'manifest.json'), JSON.stringify({
    version: LATEST, released_at: '2026-12-10T08:00:00Z',
    files: { 'velta-linux-amd64': { sha256: crypto.createHash('sha256').update(data).digest('hex'), size: data.length } },
  }));
}
after(() => fs.rmSync(releaseDir, { recursive: true, force: true }));

const HOSTS = ['desk-a', 'box-b', 'cam-c', 'nas-d', 'pi-e', 'tv-f', 'lab-g'];
const devs = {};
let ownerID;
const fx = consoleFixture({ extraArgs: ['--release-dir', releaseDir] }, { setup: enrol });
const screens = new Screens('device-actions');

async function enrol(fx) {
  const agent = new ScriptedAgent(fx.coord.base, fx.owner.token);
  for (const h of HOSTS) devs[h] = await agent.enrol(h);
  ownerID = fx.coord.sql(`SELECT id FROM accounts WHERE email = ${q(fx.coord.adminEmail)}`).trim();
  // Seen an hour ahead: online for the whole suite, whatever its pace.
  const seen = new Date(Date.now() + 3600e3).toISOString();
  fx.coord.sql(`UPDATE devices SET last_seen_at = ${q(seen)}, version = 'v1.44.0';` +
    `UPDATE devices SET note = '客厅' WHERE id = ${q(devs['desk-a'].id)};` +
    `UPDATE devices SET version = 'v2.31.0' WHERE id = ${q(devs['lab-g'].id)};`);
}

// Every request of the page to a path matching re, with its method and headers.
function requests(page, re) {
  const seen = [];
  page.on('request', (r) => { if (re.test(new URL(r.url()).pathname)) seen.push({ method: r.method(), headers: r.headers() }); });
  return seen;
}

// A console write from the page (same origin, the page's token, the
// page's extra headers), with the answer's status, text and headers.
const send = (page, method, url, fields = {}, headers = {}) => page.evaluate(async (method, url, fields, headers) => {
  const r = await fetch(url, {
    method,
    headers: { 'X-CSRF-Token': document.body.dataset.csrf, ...headers },
    body: method === 'DELETE' ? undefined : new URLSearchParams(fields),
  });
  return { status: r.status, text: await r.text(), headers: Object.fromEntries(r.headers.entries()) };
}, method, url, fields, headers);

const toastIs = (page, text) => page.waitForFunction((text) => {
  const t = document.getElementById('toast');
  return t && t.classList.contains('show') && t.textContent === text;
}, {}, text);
const toastKind = (page) => page.$eval('#toast', (t) => t.getAttribute('data-kind'));

// Answers the suite provokes on purpose.
let expectRefusals = false;
const allowed = (r) => expectRefusals || (new URL(r.url()).pathname === '/ui/reauth' && r.status() === 403);

// Chromium reports a fetch answered 204 as a failed request
// (net::ERR_ABORTED) although the page gets its answer: the kicks and the
// password check are such fetches.
const realProblems = (w, mark) => w.problems().slice(mark)
  .filter((p) => !/^request failed: POST \S+\/(kick|ui\/reauth) net::ERR_ABORTED$/.test(p));

let owner;
async function ownerPage() {
  if (!owner) {
    owner = await fx.signInOwner(allowed);
    await owner.page.setExtraHTTPHeaders({ 'X-Forwarded-For': devs['desk-a'].virtualIP });
  }
  return owner.page;
}
const devicesURL = () => `${fx.coord.base}/ui/devices?account=${ownerID}`;
// The list is swapped by its 10 s poll and after every bulk run.
const tick = (page, host) => clickSwapped(page, `tr[data-dev-id="${devs[host].id}"] input.dev-tick`);

test('a bulk kick skips the machine at hand and asks for the password once', async () => {
  const page = await ownerPage();
  const mark = owner.w.problems().length;
  await page.goto(devicesURL(), { waitUntil: 'networkidle0' });
  assert.equal(await page.$eval(`tr[data-dev-id="${devs['desk-a'].id}"]`, (r) => r.hasAttribute('data-self')), true);
  const kicks = requests(page, /\/kick$/);
  const reauths = requests(page, /^\/ui\/reauth$/);

  for (const h of ['desk-a', 'box-b', 'cam-c']) await tick(page, h);
  await page.click('#bulkbar [data-bulk=kick]');
  await toastIs(page, '已跳过 1 台本机或共享进来的设备');
  assert.equal(await toastKind(page), 'danger');
  await page.waitForSelector('#confirm-dialog[open] .reauth-pw');
  await screens.shot(page, 'u7-bulk-kick-password', 'desk-a skipped; the dialog asks for the password');

  await page.type('#confirm-dialog .reauth-pw', 'not-the-password');
  await page.click('#confirm-dialog [data-dlg-ok]');
  await page.waitForFunction(() => document.querySelector('#confirm-dialog [data-dlg-err]')?.textContent === '密码不对,请重新输入');
  assert.equal(await page.$eval('#confirm-dialog', (d) => d.open), true);
  await screens.shot(page, 'u7-bulk-kick-wrong', 'a wrong password, shown inside the dialog');
  assert.equal(kicks.length, 0);

  const granted = page.waitForResponse((r) => new URL(r.url()).pathname === '/ui/reauth' && r.status() === 204);
  await page.type('#confirm-dialog .reauth-pw', fx.owner.password);
  await page.click('#confirm-dialog [data-dlg-ok]');
  assert.equal((await granted).headers()['x-reauth-expires-in'], '600');
  await toastIs(page, '已对 2 台设备踢下线');
  assert.equal(kicks.length, 2);
  for (const k of kicks) assert.deepEqual([k.method, k.headers['x-bulk-op']], ['POST', '1']);
  await page.waitForFunction((id) => !document.querySelector(`tr[data-dev-id="${id}"]`), {}, devs['box-b'].id);
  await screens.shot(page, 'u7-bulk-kick-done', 'two devices kicked, desk-a kept');
  assert.equal(fx.coord.sql(`SELECT COUNT(*) FROM devices WHERE revoked_at IS NOT NULL`).trim(), '2');

  // Within the window the next run asks no password (the toast above is
  // put away first, so the next one is the next run's).
  await page.evaluate(() => document.getElementById('toast').classList.remove('show'));
  await tick(page, 'nas-d');
  await tick(page, 'pi-e');
  await page.click('#bulkbar [data-bulk=kick]');
  await page.waitForSelector('#confirm-dialog[open]');
  assert.equal(await page.$('#confirm-dialog .reauth-pw'), null);
  await screens.shot(page, 'u7-bulk-kick-again', 'the second run within ten minutes: no password');
  await page.click('#confirm-dialog [data-dlg-ok]');
  await toastIs(page, '已对 2 台设备踢下线');
  assert.equal(kicks.length, 4);
  assert.equal(reauths.length, 2);
  assert.deepEqual(realProblems(owner.w, mark), []);
});

test('single-device writes, control refusals and the password limiter', async () => {
  const page = await ownerPage();
  await page.goto(devicesURL(), { waitUntil: 'networkidle0' });
  expectRefusals = true;
  const a = devs['desk-a'], f = devs['tv-f'], g = devs['lab-g'];
  try {
    assert.deepEqual(await send(page, 'DELETE', `/ui/admin/devices/${a.id}`).then((r) => [r.status, r.text]),
      [409, '客厅 是你正在用的设备(本机),不能彻底删除\n']);

    const long = await send(page, 'POST', `/ui/devices/${f.id}/note`, { note: '字'.repeat(129) });
    assert.deepEqual([long.status, long.text], [200, '<p class="err">备注最多 128 字</p>']);
    assert.equal((await send(page, 'POST', `/ui/devices/${f.id}/note`, { note: 'a\tb\nc' })).status, 204);
    assert.equal(fx.coord.sql(`SELECT note FROM devices WHERE id = ${q(f.id)}`).trim(), 'a b c');
    assert.equal((await send(page, 'POST', `/ui/devices/${f.id}/public-endpoint`, { endpoint: '8.8.8.8' })).status, 204);
    assert.equal(fx.coord.sql(`SELECT public_endpoint FROM devices WHERE id = ${q(f.id)}`).trim(), '8.8.8.8:51820');
    const doc = await send(page, 'POST', `/ui/devices/${f.id}/public-endpoint`, { endpoint: '203.0.113.5' });
    assert.equal(doc.status, 400);
    assert.match(doc.text, /^invalid public endpoint:/);

    const retired = await send(page, 'POST', `/ui/devices/${g.id}/control`, { action: 'set_multi_relay', on: 'true' });
    assert.deepEqual([retired.status, retired.text], [400, 'set_multi_relay 已退役(自 agent v2.31.0 起恒开),未下发\n']);
    const none = await send(page, 'POST', '/ui/devices/control-bulk', { action: 'get_state' }, { 'HX-Request': 'true' });
    assert.deepEqual([none.status, none.text], [200, '{"outcomes":null}\n']);
    const floor = await send(page, 'POST', `/ui/devices/${g.id}/control`, { action: 'trigger_upgrade', target_version: 'v1.92.0' });
    assert.deepEqual([floor.status, floor.text], [400, '指定版本推送被拒绝: skipped_below_floor\n']);

    // A second session of the owner has no window of its own.
    const other = await fx.signInOwner(() => true);
    await other.page.goto(`${fx.coord.base}/ui/devices`, { waitUntil: 'networkidle0' });
    const refused = await send(other.page, 'POST', `/ui/admin/devices/${g.id}/kick`, {}, { 'X-Bulk-Op': '1' });
    assert.deepEqual([refused.status, refused.text, refused.headers['x-reauth-required']],
      [403, '批量操作需要先确认密码\n', '1']);
    // Five attempts a minute (the walk's two count too): wrong ones until
    // the limiter answers, then one audit line however often it refuses.
    const answers = [];
    for (let i = 0; i < 6 && answers.at(-1)?.status !== 429; i++) {
      answers.push(await send(other.page, 'POST', '/ui/reauth', { password: `wrong-${i}` }));
    }
    const last = answers.at(-1);
    assert.deepEqual([last.status, last.text], [429, '尝试过于频繁,请稍后再试\n']);
    for (const r of answers.slice(0, -1)) assert.deepEqual([r.status, r.text], [403, '密码不对,请重新输入\n']);
    assert.equal((await send(other.page, 'POST', '/ui/reauth', { password: fx.owner.password })).status, 429);
    await other.page.close();
    const limited = fx.coord.stderr().split('\n').filter((l) => l.includes('admin: owner@example.test reauth * err=rate limited'));
    assert.equal(limited.length, 1, fx.coord.stderr());
  } finally {
    expectRefusals = false;
  }
});

test('the one-click upgrade of a device gone offline re-draws its row with a notice', async () => {
  const page = await ownerPage();
  const mark = owner.w.problems().length;
  await page.goto(devicesURL(), { waitUntil: 'networkidle0' });
  const f = devs['tv-f'];
  const row = `tr[data-dev-id="${f.id}"]`;
  await page.waitForSelector(`${row} .upgrade-btn`);
  fx.coord.sql(`UPDATE devices SET last_seen_at = '2026-01-01T00:00:00Z' WHERE id = ${q(f.id)}`);
  const answered = page.waitForResponse((r) => new URL(r.url()).pathname === `/ui/devices/${f.id}/control`);
  await page.$eval(`${row} .upgrade-btn`, (b) => b.click());
  await page.waitForSelector('#confirm-dialog[open]');  // the row's upgrade question
  await page.click('#confirm-dialog [data-dlg-ok]');
  const r = await answered;
  assert.equal(r.status(), 200);
  const trigger = JSON.parse(r.headers()['hx-trigger']);
  assert.deepEqual(trigger, { v2Notice: { kind: 'warn', msg: 'a b c 已离线,升级未下发。设备上线后请重试。' } });
  await toastIs(page, 'a b c 已离线,升级未下发。设备上线后请重试。');
  assert.equal(await toastKind(page), 'warn');
  await page.waitForFunction((sel) => document.querySelector(sel) && !document.querySelector(`${sel} .upgrade-btn`), {}, row);
  assert.equal(await page.$eval(row, (e) => e.hasAttribute('data-online')), false);
  await screens.shot(page, 'u7-upgrade-offline', 'tv-f went offline: its row re-drawn, the warning toast');
  assert.equal(fx.coord.sql(`SELECT COUNT(*) FROM command_status WHERE device_id = ${q(f.id)}`).trim(), '0');
  assert.deepEqual(realProblems(owner.w, mark), []);
});
