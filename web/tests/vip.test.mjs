// Virtual IPs in Chromium against the real coord (overlay 10.168.0.0/16,
// retention 30 days), the owner's devices enrolled by the scripted agent:
// the devices page's IP dialog (three refusals shown in place, then a move
// that closes it with its toast and its audit line); the reclaim page (a
// device revoked 29 days and 23 hours ago, one revoked 31 days ago, hard-
// deleted devices' addresses in the pool), each button through its
// confirmation to its toast with only the region replaced, a stale orphan
// button answered 409 in the error toast, the bulk reclaim; the refusals
// of the reclaim writes, a holder of vip.reclaim@global alone; and the
// endpoint history page.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { consoleFixture, post, q } from './console_fixture.mjs';
import { ScriptedAgent, Screens, settled, watch } from './harness.mjs';

const devs = {};
const fx = consoleFixture({}, { setup: enrol });
const screens = new Screens('vip');
const DAY = 86400e3;

async function enrol(fx) {
  const agent = new ScriptedAgent(fx.coord.base, fx.owner.token);
  for (const h of ['desk-a', 'box-b', 'young-d', 'old-e', 'gone-f', 'gone-g', 'gone-h', 'gone-i']) {
    devs[h] = await agent.enrol(h);
  }
  const at = (ms) => q(new Date(Date.now() - ms).toISOString().replace(/\.\d+Z$/, 'Z'));
  fx.coord.sql(`UPDATE devices SET revoked_at = ${at(29 * DAY + 23 * 3600e3)} WHERE id = ${q(devs['young-d'].id)};` +
    `UPDATE devices SET revoked_at = ${at(31 * DAY)}, note = '客厅' WHERE id = ${q(devs['old-e'].id)};`);
}

// A write's toast comes with the region it answers; the region's buttons
// are bound by htmx when its swap settles, so the next click waits for that too.
const toastIs = async (page, text) => {
  await page.waitForFunction((text) => {
    const t = document.getElementById('toast');
    return t && t.classList.contains('show') && t.textContent === text;
  }, {}, text);
  await settled(page);
};
const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const stored = (dev, col) => fx.coord.sql(`SELECT ${col} FROM devices WHERE id = ${q(dev.id)}`).trim();
const audited = (line) => fx.coord.stderr().split('\n').some((l) => l.endsWith(line));
async function mark(page, sel) {
  const key = `__mark${Math.random().toString(36).slice(2)}`;
  await page.evaluate((sel, key) => { window[key] = document.querySelector(sel); }, sel, key);
  return () => page.evaluate((key) => !window[key].isConnected, key);
}
// Chromium reports a fetch answered 204 as a failed request
// (net::ERR_ABORTED) although the page gets its answer: the deletes are such fetches.
const realProblems = (w) => w.problems().filter((p) => !/^request failed: DELETE \S+ net::ERR_ABORTED$/.test(p));
const send = (page, method, url) => page.evaluate(async (method, url) => {
  const r = await fetch(url, { method, headers: { 'X-CSRF-Token': document.body.dataset.csrf } });
  return r.status;
}, method, url);

test('the devices page moves a device in the IP dialog', async () => {
  const { page, w } = await fx.signInOwner(() => false);
  await page.goto(`${fx.coord.base}/ui/devices`, { waitUntil: 'load' });
  const a = devs['desk-a'];
  const row = `tr[data-dev-id="${a.id}"]`;
  await page.click(`${row} .vip-edit`);
  await page.waitForSelector('#ip-dialog[open]');
  assert.equal(await text(page, '#ip-dialog [data-dlg-cur]'), a.virtualIP);
  const input = '#ip-dialog input[name="vip"]';
  const tryVIP = async (vip) => {
    await page.$eval(input, (i) => { i.value = ''; });
    await page.type(input, vip);
    const answer = page.waitForResponse((r) => new URL(r.url()).pathname === `/ui/admin/devices/${a.id}/vip`);
    await page.click('#ip-dialog [data-dlg-ok]');
    return answer;
  };
  for (const [vip, re] of [[a.virtualIP, /^新 IP 与当前相同$/], ['192.168.0.9', /^IP 非法:/],
    [devs['box-b'].virtualIP, /^该 IP 已被占用$/]]) {
    assert.equal((await tryVIP(vip)).status(), 200);
    await page.waitForFunction((re) => new RegExp(re).test(document.querySelector('#ip-dialog [data-dlg-err]').textContent),
      {}, re.source);
    assert.equal(await page.$eval('#ip-dialog [data-dlg-err]', (e) => e.hidden), false);
    assert.equal(await page.$eval('#ip-dialog', (d) => d.open), true);
  }
  assert.match(await text(page, '#ip-dialog [data-dlg-err]'), /^该 IP 已被占用$/);
  await screens.shot(page, 'ip-dialog-refused', 'an address held by another device, refused in the dialog');
  const moved = await tryVIP('10.168.0.9');
  assert.equal(moved.status(), 204);
  assert.equal(moved.headers()['hx-trigger'], 'vipChanged');
  await toastIs(page, 'IP 已更新,下次 sync 生效');
  assert.equal(await page.$eval('#ip-dialog', (d) => d.open), false);
  assert.equal(stored(a, 'virtual_ip'), '10.168.0.9');
  assert.ok(audited(`admin: owner@example.test change-vip ${a.id}:${a.virtualIP}->10.168.0.9 ok`), fx.coord.stderr());
  await screens.shot(page, 'ip-dialog-moved', 'the dialog closed with its toast');

  // The answers themselves.
  const same = await post(page, `/ui/admin/devices/${a.id}/vip`, { vip: '10.168.0.9' });
  assert.deepEqual([same.status, same.text], [200, '<p class="err">新 IP 与当前相同</p>']);
  const bad = await post(page, `/ui/admin/devices/${a.id}/vip`, { vip: '192.168.0.9' });
  assert.deepEqual([bad.status, bad.text],
    [200, '<p class="err">IP 非法:iputil: 192.168.0.9 not in overlay range 10.168.0.0/16</p>']);
  const taken = await post(page, `/ui/admin/devices/${a.id}/vip`, { vip: devs['box-b'].virtualIP });
  assert.deepEqual([taken.status, taken.text], [200, '<p class="err">该 IP 已被占用</p>']);
  assert.deepEqual(w.problems(), []);
  await page.close();
});

test('the reclaim page reclaims, restores and returns orphans to the pool', async () => {
  const refusals = new Set();
  const { page, w } = await fx.signInOwner((r) => refusals.has(`${r.status()} ${new URL(r.url()).pathname}`));
  await page.goto(`${fx.coord.base}/ui/devices`, { waitUntil: 'load' });
  // Hard deletes leave their addresses in the reclaimable pool.
  for (const h of ['gone-f', 'gone-g', 'gone-h', 'gone-i']) assert.equal(await send(page, 'DELETE', `/ui/admin/devices/${devs[h].id}`), 204);
  await page.goto(`${fx.coord.base}/ui/admin/vip-reclaim`, { waitUntil: 'load' });
  assert.equal(await text(page, 'h1'), 'IP 回收');
  assert.match(await text(page, '#vr-body .vr-lead'), /已删除设备保留 30 天后可回收/);
  const d = devs['young-d'], e = devs['old-e'];
  const young = `tr[data-device-id="${d.id}"]`, old = `tr[data-device-id="${e.id}"]`;
  const youngText = await text(page, young);
  for (const s of ['young-d', '29 天', '保留中', '提前回收', '恢复', fx.coord.adminEmail]) assert.ok(youngText.includes(s), `${s} in ${youngText}`);
  const oldText = await text(page, old);
  for (const s of ['客厅', '31 天', '可回收', '确认回收']) assert.ok(oldText.includes(s), `${s} in ${oldText}`);
  assert.equal(oldText.includes('old-e'), false);
  assert.match(await text(page, '#vr-orphans'), /批量确认回收\(4\)/);
  for (const h of ['gone-f', 'gone-g', 'gone-h', 'gone-i']) {
    assert.match(await text(page, `tr[data-vip="${devs[h].virtualIP}"]`), new RegExp(`device-removed${h}`));
  }
  const queue = await page.$$eval('#vr-next li', (li) => li.map((l) => l.textContent));
  assert.equal(queue.length, 10);
  assert.deepEqual(queue.map((t) => t.split(' ')[0]), ['#1', '#2', '#3', '#4', '#5', '#6', '#7', '#8', '#9', '#10']);
  assert.equal(queue.some((t) => t.endsWith(` ${d.virtualIP}`)), false);
  await screens.shot(page, 'reclaim-loaded', 'two revoked devices, four orphans, the next ten addresses');

  // 提前回收: the confirmation, the toast, only the region replaced.
  const confirmAndOK = async (sel, title) => {
    await page.click(sel);
    await page.waitForSelector('#confirm-dialog[open]');
    assert.equal(await text(page, '#confirm-dialog .dlg-title'), title);
  };
  let region = await mark(page, '#vr-body');
  const sidebar = await mark(page, '#sidebar, .sidebar');
  await confirmAndOK(`${young} button:first-of-type`, '提前回收(未满保留期)');
  assert.equal(await text(page, '#confirm-dialog .dlg-body'), `未满保留期,确认提前彻底回收 young-d 的 ${d.virtualIP}?不可恢复。`);
  await screens.shot(page, 'reclaim-confirm-early', 'the early reclaim asks first');
  await page.click('#confirm-dialog [data-dlg-ok]');
  await toastIs(page, '已提前回收并释放 VIP');
  assert.equal(await region(), true);
  assert.equal(await sidebar(), false);
  assert.equal(await page.$(young), null);
  assert.equal(stored(d, 'id'), '');
  assert.ok(audited(`admin: owner@example.test reclaim ${d.id} ok`));
  // The freed address joins the queue.
  assert.ok((await page.$$eval('#vr-next li', (li) => li.map((l) => l.textContent))).some((t) => t.endsWith(` ${d.virtualIP}`)));
  await screens.shot(page, 'reclaim-early-done', 'the device is gone, its address queued');

  // 恢复 of the old one.
  region = await mark(page, '#vr-body');
  await confirmAndOK(`${old} button:last-of-type`, '恢复设备');
  assert.equal(await text(page, '#confirm-dialog .dlg-body'), '恢复 客厅?它将以原 VIP 回到 mesh。');
  await page.click('#confirm-dialog [data-dlg-ok]');
  await toastIs(page, '已恢复,设备以原 VIP 回到 mesh');
  assert.equal(await region(), true);
  assert.equal(await page.$(old), null);
  assert.equal(stored(e, 'revoked_at'), '');
  assert.equal(stored(e, 'virtual_ip'), e.virtualIP);
  assert.match(await text(page, '#vr-revoked'), /没有已删除的设备。/);

  // One orphan.
  const f = devs['gone-f'].virtualIP;
  await confirmAndOK(`tr[data-vip="${f}"] button`, '回收孤儿 IP');
  assert.equal(await text(page, '#confirm-dialog .dlg-body'), `确认回收 ${f}?进入可用池供重新分配。`);
  await page.click('#confirm-dialog [data-dlg-ok]');
  await toastIs(page, `${f} 已进入可用池`);
  assert.equal(await page.$(`tr[data-vip="${f}"]`), null);
  assert.ok(audited(`admin: owner@example.test reclaim-orphan ${f} ok`));

  // Another administrator was quicker: the stale button answers 409 in the error toast.
  const g = devs['gone-g'].virtualIP;
  const quick = await post(page, '/ui/admin/vip-reclaim/orphan', { vip: g });
  assert.equal(quick.status, 200);
  refusals.add('409 /ui/admin/vip-reclaim/orphan');
  region = await mark(page, '#vr-body');
  await confirmAndOK(`tr[data-vip="${g}"] button`, '回收孤儿 IP');
  await page.click('#confirm-dialog [data-dlg-ok]');
  const stale = '该 IP 已不在待回收列表中 —— 可能已被回收并重新分配给新设备。请刷新页面。';
  await toastIs(page, stale);
  assert.equal(await page.$eval('#toast', (t) => t.getAttribute('data-kind')), 'danger');
  assert.equal(await region(), false);
  assert.ok(audited(`admin: owner@example.test reclaim-orphan ${g} err=not in pool`));
  await screens.shot(page, 'reclaim-orphan-stale', 'the orphan was already reclaimed: 409 in the error toast');
  const again = await post(page, '/ui/admin/vip-reclaim/orphan', { vip: g });
  assert.deepEqual([again.status, again.text], [409, `${stale}\n`]);

  // The bulk reclaim of the other two.
  await page.reload({ waitUntil: 'load' });
  assert.match(await text(page, '#vr-orphans'), /批量确认回收\(2\)/);
  await confirmAndOK('#vr-orphans .vr-head button', '批量回收孤儿 IP');
  assert.equal(await text(page, '#confirm-dialog [data-dlg-ok]'), '全部回收');
  assert.equal(await text(page, '#confirm-dialog .dlg-body'), '批量确认回收全部 2 个孤儿 IP?它们将进入可用池供重新分配。');
  await screens.shot(page, 'reclaim-bulk-confirm', 'the bulk reclaim asks first');
  await page.click('#confirm-dialog [data-dlg-ok]');
  await toastIs(page, '孤儿 IP 已进入可用池');
  assert.match(await text(page, '#vr-orphans'), /没有孤儿 IP。/);
  for (const h of ['gone-h', 'gone-i']) assert.ok(audited(`admin: owner@example.test reclaim-orphan ${devs[h].virtualIP} ok`));
  assert.equal(fx.coord.sql('SELECT COUNT(*) FROM reclaimable_vips').trim(), '0');
  await screens.shot(page, 'reclaim-final', 'nothing left to reclaim');
  assert.deepEqual(realProblems(w), []);
  await page.close();
});

// Sign-ins are limited to five a minute per address: the last two tests
// share one owner and one member session.
let late = {};

test('the reclaim writes refuse as they should', async () => {
  late.owner = await fx.signInOwner(() => true);
  const { page } = late.owner;
  await page.goto(`${fx.coord.base}/ui/admin/vip-reclaim`, { waitUntil: 'load' });
  const b = devs['box-b'];
  const at = new Date(Date.now() - 29 * DAY - 23 * 3600e3).toISOString().replace(/\.\d+Z$/, 'Z');
  const live = await post(page, `/ui/admin/vip-reclaim/${b.id}`);
  assert.deepEqual([live.status, live.text], [400, 'device is not deleted\n']);
  fx.coord.sql(`UPDATE devices SET revoked_at = ${q(at)} WHERE id = ${q(b.id)}`);
  const early = await post(page, `/ui/admin/vip-reclaim/${b.id}`);
  assert.deepEqual([early.status, early.text], [400, 'device not yet past retention; use early reclaim\n']);

  // A holder of vip.reclaim@global alone sees the page and reclaims orphans, but not devices.
  fx.grant(fx.member.id, 'vip.reclaim@global');
  fx.coord.sql("INSERT INTO reclaimable_vips (virtual_ip, source, freed_at) VALUES ('10.168.3.3', 'legacy-orphan', '2026-01-01T00:00:00Z')");
  const m = late.member = await fx.signInMember(() => true);
  const r = await m.page.goto(`${fx.coord.base}/ui/admin/vip-reclaim`, { waitUntil: 'load' });
  assert.equal(r.status(), 200);
  assert.match(await text(m.page, `tr[data-device-id="${b.id}"]`), /29 天.*保留中.*提前回收/);
  await screens.shot(m.page, 'reclaim-member', 'a holder of vip.reclaim@global sees the fleet');
  for (const p of [`/ui/admin/vip-reclaim/${b.id}`, `/ui/admin/vip-reclaim/${b.id}/restore`]) {
    const a = await post(m.page, p, { early: 'true' });
    assert.deepEqual([a.status, a.text], [404, 'device not found\n'], p);
  }
  const orphan = await post(m.page, '/ui/admin/vip-reclaim/orphan', { vip: '10.168.3.3' });
  assert.equal(orphan.status, 200);
  assert.ok(audited(`admin: ${fx.memberEmail} reclaim-orphan 10.168.3.3 ok`));
  assert.equal(stored(b, 'revoked_at'), at);
});

test('the endpoint history page', async () => {
  const a = devs['desk-a'];
  const iso = (ms) => new Date(Date.now() - ms).toISOString();
  fx.coord.sql('INSERT INTO device_endpoint_history (device_id, ip, first_seen, last_seen, active_seconds, open_since, sessions, geo) VALUES ' +
    `(${q(a.id)}, '203.0.113.7', '2026-03-01T08:00:00Z', ${q(iso(0))}, 30, ${q(iso(90e3))}, 3, '中国·江苏·南京·电信'), ` +
    `(${q(a.id)}, '192.0.2.9', '2026-01-05T08:00:00Z', '2026-01-06T09:30:00Z', 7200, NULL, 1, '中国·浙江·杭州·阿里云')`);
  const page = await late.owner.page.browserContext().newPage();
  const w = watch(page);
  await page.goto(`${fx.coord.base}/ui/devices/${a.id}/endpoints`, { waitUntil: 'load' });
  assert.equal(await text(page, 'h1'), '终端 IP 历史');
  assert.equal(await text(page, '#ep-device'), `desk-a · ${stored(a, 'virtual_ip')}`);
  const rows = await page.$$eval('#ep-table tbody tr', (trs) => trs.map((t) => [t.className, ...[...t.cells].map((c) => c.textContent)]));
  assert.equal(rows.length, 2);
  assert.equal(rows[0][0], 'ep-current');
  assert.deepEqual(rows[0].slice(1, 4), ['203.0.113.7', '中国·江苏·南京·电信', '国内家宽']);
  assert.match(rows[0][5], /● 当前$/);
  assert.deepEqual(rows[0].slice(6), ['2分', '3']);
  assert.deepEqual(rows[1].slice(1), ['192.0.2.9', '中国·浙江·杭州·阿里云', '数据中心', '2026-01-05', '2026-01-06 09:30', '2小时', '1']);
  assert.equal(await page.$eval('.ep-back a', (l) => [l.getAttribute('href'), l.textContent].join(' ')), '/ui/devices ← 返回设备');
  await screens.shot(page, 'endpoints', 'the current address first, marked');
  assert.deepEqual(w.problems(), []);
  await late.owner.page.close();

  // A member asking for another account's device: the same 404 as for none.
  fx.grant(fx.member.id, 'device.endpoint_history@self');
  const m = late.member;
  for (const id of [a.id, 'dev_none']) {
    const r = await m.page.goto(`${fx.coord.base}/ui/devices/${id}/endpoints`);
    assert.equal(r.status(), 404);
    assert.equal(await r.text(), '404 page not found\n');
  }
  await m.page.close();
});
