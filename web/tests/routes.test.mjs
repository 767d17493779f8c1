// The subnet routes page in Chromium against the real coord (overlay
// 10.168.0.0/16): gateway G and client C enrolled with the scripted agent,
// which answers their state readbacks and route switches while the suite
// runs. The owner edits G's advertised CIDRs in the dialog (a refusal shown
// in place, then a save that closes it with its toast), sees the pending
// CIDRs warned in section ③, approves one (all three sections refresh),
// switches C to accept routes and edits C's split-DNS rules; then the
// writes' answers one by one, an offline forward-NAT switch, and a standby
// rendering the page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { consoleFixture, post, q } from './console_fixture.mjs';
import { ScriptedAgent, Screens, clickSwapped, startCoord } from './harness.mjs';

const devs = {};
let agent;
const fx = consoleFixture({}, { setup: enrol });
const screens = new Screens('routes');

async function enrol(fx) {
  agent = new ScriptedAgent(fx.coord.base, fx.owner.token);
  devs.g = await agent.enrol('gateway-g');
  devs.c = await agent.enrol('client-c');
  devs.off = await agent.enrol('offline-o');
  // Seen an hour ahead: online for the whole suite, whatever its pace.
  const seen = new Date(Date.now() + 3600e3).toISOString();
  fx.coord.sql(`UPDATE devices SET last_seen_at = ${q(seen)}, version = 'v1.90.0';` +
    `UPDATE devices SET last_seen_at = '2026-01-01T00:00:00Z' WHERE id = ${q(devs.off.id)};`);
}

// What each agent reports: the switches it was last told.
const state = { g: { acceptRoutes: false, forwardNAT: false, splitDNS: false },
  c: { acceptRoutes: false, forwardNAT: false, splitDNS: false } };
const keyOf = { set_accept_routes: 'acceptRoutes', set_forward_nat: 'forwardNAT', set_split_dns: 'splitDNS' };
function pending(dev) {
  const out = fx.coord.sql(`SELECT id || '|' || action || '|' || COALESCE(params, '') FROM diag_requests WHERE device_id = ${q(dev.id)} ` +
    "AND status = 'pending' ORDER BY created_at").trim();
  return out ? out.split('\n').map((l) => { const [id, action, ...p] = l.split('|'); return { id, action, params: p.join('|') }; }) : [];
}
let answering = true;
async function answerLoop() {
  while (answering) {
    for (const [name, dev] of [['g', devs.g], ['c', devs.c]]) {
      for (const r of pending(dev)) {
        if (keyOf[r.action]) state[name][keyOf[r.action]] = JSON.parse(r.params).on;
        const s = state[name];
        const output = { ...s, installedSubnetRoutes: name === 'c' && s.acceptRoutes ? [`192.168.1.0/24 via ${devs.g.virtualIP}`] : [],
          forwardNATActive: name === 'g' && s.forwardNAT ? ['192.168.1.0/24'] : [], splitDNSActive: s.splitDNS ? ['10.1.1.1'] : [] };
        await agent.reportDiagResult(dev, { requestId: r.id, action: r.action, output: JSON.stringify(output) });
      }
    }
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}
let loop;
after(async () => { answering = false; await loop; });

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function mark(page, sel) {
  const key = `__mark${Math.random().toString(36).slice(2)}`;
  await page.evaluate((sel, key) => { window[key] = document.querySelector(sel); }, sel, key);
  return key;
}
const replaced = (page, keys) => page.evaluate((keys) => keys.map((k) => !window[k].isConnected), keys);
const toastIs = (page, text) => page.waitForFunction((text) => {
  const t = document.getElementById('toast');
  return t && t.classList.contains('show') && t.textContent === text;
}, {}, text);
const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const row = (section, dev) => `#routes-${section} tr[data-device-id="${dev.id}"]`;
const stored = (dev, col) => fx.coord.sql(`SELECT ${col} FROM devices WHERE id = ${q(dev.id)}`).trim();

test('the owner advertises, approves, accepts and sets split DNS', async () => {
  const { page, w } = await fx.signInOwner();
  await page.goto(`${fx.coord.base}/ui/admin/routes`, { waitUntil: 'load' });
  loop = answerLoop();
  assert.equal(await text(page, 'h1'), '子网路由治理');
  // One account: no filter, no account value on the refetches.
  assert.equal(await page.$('.acct-filter'), null);
  assert.equal(await page.$eval('#routes-advertise-wrap', (e) => e.hasAttribute('hx-vals')), false);
  assert.match(await text(page, '#routes-conflicts'), /✓ 无不一致。/);
  assert.match(await text(page, row('advertise', devs.g)), /先配广播 CIDR/);
  assert.match(await text(page, row('advertise', devs.off)), /离线/);
  await screens.shot(page, 'loaded', 'three devices, nothing advertised');

  // The dialog: a refusal stays in it; busy while open.
  await clickSwapped(page, `${row('advertise', devs.g)} [data-routes-edit]`);
  await page.waitForSelector('#routes-advertise-dialog[open]');
  assert.equal(await text(page, '#routes-advertise-dialog [data-dlg-host]'), 'gateway-g');
  assert.equal(await page.evaluate(() => window.v2Busy), true);
  await page.type('#routes-advertise-dialog textarea', '0.0.0.0/0');
  await page.click('#routes-advertise-dialog [data-routes-save]');
  await page.waitForFunction(() => /路由错误/.test(document.getElementById('routes-advertise-err')?.textContent || ''));
  assert.equal(await text(page, '#routes-advertise-err'),
    '路由错误:"0.0.0.0/0" 形同默认路由,留给出口节点机制,不能作为子网路由');
  assert.equal(await page.$eval('#routes-advertise-dialog', (d) => d.open), true);
  assert.equal(await page.$eval('#routes-advertise-dialog [data-routes-save]', (b) => b.disabled), false);
  assert.equal(stored(devs.g, 'advertised_routes'), '[]');
  await screens.shot(page, 'advertise-refused', 'the dialog shows the refusal in place');

  // Save valid routes: closes, toast, busy released once.
  await page.$eval('#routes-advertise-dialog textarea', (t) => { t.value = ''; });
  await page.type('#routes-advertise-dialog textarea', '192.168.1.7/24, 10.20.0.0/16');
  const saved = page.waitForResponse((r) => new URL(r.url()).pathname === `/ui/admin/routes/${devs.g.id}/advertise`);
  await page.click('#routes-advertise-dialog [data-routes-save]');
  assert.equal((await saved).status(), 204);
  await toastIs(page, '广播路由已保存,下次 sync 生效');
  assert.equal(await page.$eval('#routes-advertise-dialog', (d) => d.open), false);
  // The busy count goes back with the dialog's close event, a task after the toast.
  await page.waitForFunction(() => !window.v2Busy, { timeout: 5000 }).catch(() => {});
  assert.equal(await page.evaluate(() => window.v2Busy), false);
  assert.equal(stored(devs.g, 'advertised_routes'), '["192.168.1.0/24","10.20.0.0/16"]');
  // Section ③: both CIDRs declared and unapproved. Each section comes
  // again by a request of its own, so both are waited for.
  await page.waitForFunction((sel) => (document.querySelector('#routes-conflicts')?.textContent.match(/待批准/g) || []).length === 2 &&
    /待批 2 条/.test(document.querySelector(sel)?.textContent || ''), {}, row('advertise', devs.g));
  assert.match(await text(page, '#routes-conflicts'), /待批准:网段192\.168\.1\.0\/24已由设备申报,但尚未批准/);
  assert.match(await text(page, row('advertise', devs.g)), /待批 2 条/);
  await screens.shot(page, 'pending', 'two declared CIDRs wait for approval; ③ warns of both');

  // 批准 one: all three sections are replaced.
  const gone = await Promise.all(['#routes-advertise', '#routes-accept', '#routes-conflicts'].map((s) => mark(page, s)));
  await clickSwapped(page,
    `xpath/.//tr[@data-device-id="${devs.g.id}"]//div[contains(@class,"rt-cidr")][code="192.168.1.0/24"]//button`);
  await page.waitForFunction((keys) => keys.every((k) => !window[k].isConnected), { timeout: 30000 }, gone)
    .catch(() => {});
  assert.deepEqual(await replaced(page, gone), [true, true, true]);
  assert.equal(stored(devs.g, 'approved_routes'), '["192.168.1.0/24"]');
  const warns = await text(page, '#routes-conflicts');
  assert.match(warns, /待批准:网段10\.20\.0\.0\/16/);
  assert.doesNotMatch(warns, /待批准:网段192\.168\.1\.0\/24/);
  assert.match(warns, /广播但无接受方:网段192\.168\.1\.0\/24已广播,但没有在线设备开启接受。/);
  await screens.shot(page, 'approved', '192.168.1.0/24 approved; ③ now misses an acceptor');

  // C accepts routes: 已下发, then the readback settles it.
  await clickSwapped(page, `${row('accept', devs.c)} .rt-ops button`);
  await page.waitForFunction((sel) => /已下发|成功/.test(document.querySelector(sel)?.textContent || ''), {}, row('accept', devs.c));
  let done = false;
  for (let i = 0; i < 60 && !done; i++) {
    await page.evaluate(() => htmx.trigger(document.body, 'routesChanged'));
    await sleep(500);
    // ③ comes again by a request of its own: it is waited for too.
    // The outcome's mark is drawn as an icon beside its word.
    done = await page.$eval(row('accept', devs.c), (r) => /成功/.test(r.textContent) && !!r.querySelector('svg.icon-check') &&
      /停止接受/.test(r.textContent) &&
      !/广播但无接受方/.test(document.querySelector('#routes-conflicts')?.textContent || ''));
  }
  assert.equal(done, true, 'the accept command settled from the readback, and ③ with it');
  assert.match(await text(page, row('accept', devs.c)), /192\.168\.1\.0\/24 via/);
  assert.doesNotMatch(await text(page, '#routes-conflicts'), /广播但无接受方/);
  await screens.shot(page, 'accepting', 'C accepts: ✅成功 and the installed route');

  // The split-DNS dialog: one rule, normalised when stored.
  await clickSwapped(page, `${row('accept', devs.c)} [data-split-edit]`);
  await page.waitForSelector('#routes-splitdns-dialog[open]');
  assert.equal(await page.$$eval('#routes-splitdns-dialog .rt-split-row', (r) => r.length), 1);
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('rt-split-domain')), true);
  await page.keyboard.type(' Corp.Example. ');
  await page.type('#routes-splitdns-dialog .rt-split-server', ' 10.1.1.1 ');
  await page.click('#routes-splitdns-dialog [data-split-add]');
  assert.equal(await page.$$eval('#routes-splitdns-dialog .rt-split-row', (r) => r.length), 2);
  await screens.shot(page, 'split-dialog', 'the split-DNS dialog with one rule and an empty row');
  await page.click('#routes-splitdns-dialog [data-routes-save]');
  await toastIs(page, '分流规则已保存');
  assert.equal(stored(devs.c, 'split_dns_rules'), '[{"domainSuffix":"corp.example","dnsServerIP":"10.1.1.1"}]');
  await page.waitForFunction((sel) => /corp\.example → 10\.1\.1\.1/.test(document.querySelector(sel)?.textContent || ''), {}, row('accept', devs.c));
  assert.equal(await page.evaluate(() => window.v2Busy), false);
  // A refused rule shows in the dialog, which stays open.
  await clickSwapped(page, `${row('accept', devs.c)} [data-split-edit]`);
  await page.waitForSelector('#routes-splitdns-dialog[open]');
  assert.equal(await page.$eval('#routes-splitdns-dialog .rt-split-domain', (i) => i.value), 'corp.example');
  await page.$eval('#routes-splitdns-dialog .rt-split-domain', (i) => { i.value = '*.corp'; });
  await page.click('#routes-splitdns-dialog [data-routes-save]');
  await page.waitForFunction(() => /分流规则错误/.test(document.getElementById('routes-splitdns-err').textContent));
  assert.equal(await text(page, '#routes-splitdns-err'), '分流规则错误:第 1 条规则:域名后缀 "*.corp" 不合法(不能含 *、/、空格或 ..)');
  await screens.shot(page, 'split-refused', 'the wildcard refused in place');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('routes-splitdns-dialog').open);
  // The busy count goes back with the close event, a task after the dialog closed.
  await page.waitForFunction(() => !window.v2Busy, { timeout: 5000 }).catch(() => {});
  assert.equal(await page.evaluate(() => window.v2Busy), false);
  assert.equal(stored(devs.c, 'split_dns_rules'), '[{"domainSuffix":"corp.example","dnsServerIP":"10.1.1.1"}]');
  await page.evaluate(() => htmx.trigger(document.body, 'routesChanged'));
  await sleep(800);
  await screens.shot(page, 'final', 'the page after the walk');
  assert.deepEqual(w.problems(), []);
  await page.close();
});

test('the writes answer as the page expects', async () => {
  const { page } = await fx.signInOwner(() => true);
  await page.goto(`${fx.coord.base}/ui/admin/routes`, { waitUntil: 'load' });
  const url = (dev, action) => `/ui/admin/routes/${dev.id}/${action}`;
  const adv = await post(page, url(devs.c, 'advertise'), { routes: '192.168.1.7/24, 192.168.1.0/24' });
  assert.deepEqual([adv.status, adv.trigger], [204, 'routesChanged']);
  assert.equal(stored(devs.c, 'advertised_routes'), '["192.168.1.0/24"]');
  const dflt = await post(page, url(devs.c, 'advertise'), { routes: '0.0.0.0/0' });
  assert.equal(dflt.status, 200);
  assert.equal(dflt.text, '<div id="routes-advertise-err" class="err">路由错误:&#34;0.0.0.0/0&#34; 形同默认路由,' +
    '留给出口节点机制,不能作为子网路由</div>');
  assert.equal(stored(devs.c, 'advertised_routes'), '["192.168.1.0/24"]');

  const inside = await post(page, url(devs.c, 'approve-route'), { cidr: '10.168.5.0/24', on: 'true' });
  assert.deepEqual([inside.status, inside.text], [400, '子网路由不能落在 mesh 内网网段之内(10.168.0.0/16):10.168.5.0/24\n']);
  fx.coord.sql(`UPDATE devices SET advertised_routes = '["10.31.0.0/16","10.32.0.0/16","10.33.0.0/16"]', approved_routes = '[]' WHERE id = ${q(devs.c.id)};` +
    'CREATE TABLE approvals (n INTEGER); INSERT INTO approvals VALUES (0);' +
    'CREATE TRIGGER count_approvals AFTER UPDATE OF approved_routes ON devices BEGIN UPDATE approvals SET n = n + 1; END;');
  const all = await page.evaluate(async (u) => {
    const r = await fetch(u, { method: 'POST', headers: { 'X-CSRF-Token': document.body.dataset.csrf },
      body: new URLSearchParams([['cidr', '10.31.0.0/16'], ['cidr', '10.32.0.0/16'], ['cidr', '10.33.0.0/16'], ['on', 'true']]) });
    return r.status;
  }, url(devs.c, 'approve-route'));
  assert.equal(all, 204);
  assert.equal(stored(devs.c, 'approved_routes'), '["10.31.0.0/16","10.32.0.0/16","10.33.0.0/16"]');
  assert.equal(fx.coord.sql('SELECT n FROM approvals').trim(), '1');

  const rules = await post(page, url(devs.c, 'split-dns-rules'),
    { rules: JSON.stringify([{ domainSuffix: ' Corp.Example. ', dnsServerIP: ' 10.1.1.1 ' }]) });
  assert.equal(rules.status, 204);
  assert.equal(stored(devs.c, 'split_dns_rules'), '[{"domainSuffix":"corp.example","dnsServerIP":"10.1.1.1"}]');
  const wild = await post(page, url(devs.c, 'split-dns-rules'), { rules: JSON.stringify([{ domainSuffix: '*.corp', dnsServerIP: '10.1.1.1' }]) });
  assert.deepEqual([wild.status, wild.text], [200, '分流规则错误:第 1 条规则:域名后缀 &#34;*.corp&#34; 不合法(不能含 *、/、空格或 ..)']);
  const broken = await post(page, url(devs.c, 'split-dns-rules'), { rules: '[' });
  assert.equal(broken.status, 400);
  assert.match(broken.text, /^invalid rules JSON: /);
  assert.equal(stored(devs.c, 'split_dns_rules'), '[{"domainSuffix":"corp.example","dnsServerIP":"10.1.1.1"}]');

  const off = await post(page, url(devs.off, 'forward-nat'), { on: 'true' });
  assert.equal(off.status, 204);
  const trig = JSON.parse(off.trigger);
  assert.ok('routesChanged' in trig, off.trigger);
  assert.deepEqual(trig.v2Notice, { kind: 'warn', msg: '设备已离线,命令未下发。设备上线后请重试。' });
  assert.equal(fx.coord.sql(`SELECT COUNT(*) FROM command_status WHERE device_id = ${q(devs.off.id)}`).trim(), '0');
  await page.close();

  // A standby renders the page from its replica.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'coord-seed-'));
  const copy = path.join(dir, 'coord.db');
  fx.coord.sql(`.backup ${q(copy)}`);
  const standby = await startCoord({ role: 'standby', seedDB: copy });
  fs.rmSync(dir, { recursive: true, force: true });
  try {
    const s = await fx.signIn(standby.base, fx.coord.adminEmail, fx.owner.password);
    const r = await s.page.goto(`${standby.base}/ui/admin/routes`, { waitUntil: 'load' });
    assert.equal(r.status(), 200);
    assert.match(await text(s.page, row('advertise', devs.c)), /10\.31\.0\.0\/16/);
    await screens.shot(s.page, 'standby', 'the page on a standby');
    await s.page.close();
  } finally {
    await standby.stop();
  }
});
