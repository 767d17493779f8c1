// The device-terminal page in Chromium against the real coord: the switch
// off hides it, on shows it; the owner (holding a stored terminal.use@self)
// has device D on v2.42.0 whose supported status came through the agent
// API, N that never reported and O on an older agent. Two relays are rows
// of the database: a loopback stand-in answering "/dt/ping" with its id
// (and CORS), and one whose entry refuses connections. The body refreshes
// every 10 s, but not while the remark dialog is open.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, test } from 'node:test';
import { consoleFixture, post, q } from './console_fixture.mjs';
import { ScriptedAgent, Screens, clickSwapped, waitFor } from './harness.mjs';

const pings = [];
const standIn = http.createServer((req, res) => {
  pings.push(req.url);
  if (req.url !== '/dt/ping') {
    res.writeHead(404);
    res.end();
    return;
  }
  res.writeHead(200, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' });
  res.end(JSON.stringify({ relay: 'r-live' }));
});
await new Promise((ok) => standIn.listen(0, '127.0.0.1', ok));
const liveOrigin = `http://127.0.0.1:${standIn.address().port}`;
const deadOrigin = 'http://127.0.0.1:1';
after(() => standIn.close());

const fx = consoleFixture();
const screens = new Screens('devterm');
const dev = {};

function setMode(mode) {
  fx.coord.sql(`INSERT INTO coord_settings (key, value, updated_at) VALUES ('devterm_mode', ${q(mode)}, ` +
    "'2026-01-01T00:00:00Z') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
}

async function setUp() {
  if (dev.D) return;
  const ownerID = fx.coord.sql(`SELECT id FROM accounts WHERE email = ${q(fx.coord.adminEmail)}`).trim();
  fx.grant(ownerID, 'terminal.use@self');
  const agent = new ScriptedAgent(fx.coord.base, fx.owner.token);
  for (const name of ['D', 'N', 'O']) dev[name] = await agent.enrol(`dt-${name.toLowerCase()}`);
  const now = new Date().toISOString();
  for (const [name, version] of [['D', 'v2.42.0'], ['N', 'v2.42.0'], ['O', 'v2.41.0']]) {
    fx.coord.sql(`UPDATE devices SET version = ${q(version)}, last_seen_at = ${q(now)} WHERE id = ${q(dev[name].id)}`);
  }
  const r = await agent.reportDevTermStatus(dev.D);
  assert.equal(r.status, 204, r.text);
  fx.coord.sql('INSERT INTO devterm_relays (relay_id, name, entry_origin, is_default, state, created_at, updated_at, ' +
    `last_seen_at) VALUES ('r-live', '替身中转', ${q(liveOrigin)}, 1, 'active', ${q(now)}, ${q(now)}, ${q(now)}), ` +
    `('r-dead', '断线中转', ${q(deadOrigin)}, 0, 'active', ${q(now)}, ${q(now)}, ${q(now)})`);
}

const rowSel = (name) => `tr[id="dt-row-${dev[name].id}"]`;

test('switch off: no page and no navigation item', async () => {
  await setUp();
  setMode('off');
  const { page } = await fx.signInOwner((r) => new URL(r.url()).pathname === '/ui/admin/devterm');
  const res = await page.goto(`${fx.coord.base}/ui/admin/devterm`);
  assert.equal(res.status(), 404);
  assert.equal((await res.text()).trim(), '404 page not found');
  await page.goto(`${fx.coord.base}/ui/devices`, { waitUntil: 'networkidle0' });
  const nav = await page.$$eval('.nav-item .nav-label', (els) => els.map((e) => e.textContent));
  assert.ok(nav.includes('服务器终端'), nav.join(','));
  assert.ok(!nav.includes('设备终端'), nav.join(','));
  await page.close();
});

test('switch on: the rows, the latency probes and the paused refresh', async () => {
  await setUp();
  setMode('on');
  const deadFailure = (line) => line.startsWith('request failed:') && line.includes(deadOrigin);
  const { page, w } = await fx.signInOwner();
  const bodies = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/ui/admin/devterm/body') bodies.push(Date.now());
  });
  // Reads of the busy flag: each poll tick reads it once (the trigger's
  // filter), so they show the ticks that the gate held back.
  await page.evaluateOnNewDocument(() => {
    let v = false;
    window.__busyReads = 0;
    Object.defineProperty(window, 'v2Busy', {
      configurable: true,
      get() { window.__busyReads++; return v; },
      set(x) { v = x; },
    });
  });
  const res = await page.goto(`${fx.coord.base}/ui/admin/devterm`, { waitUntil: 'networkidle0' });
  assert.equal(res.status(), 200);
  assert.equal(await page.$eval('h1', (h) => h.textContent), '设备终端');
  const nav = await page.$$eval('.nav-item .nav-label', (els) => els.map((e) => e.textContent));
  assert.ok(nav.includes('设备终端'));

  // D: openable, slot 1 opens through the launch page, no session yet.
  assert.equal(await page.$eval(rowSel('D'), (tr) => tr.getAttribute('data-openable')), '1');
  const open = await page.$eval(`${rowSel('D')} a.dt-open`, (a) => ({
    text: a.textContent, href: a.getAttribute('href'), slot: a.getAttribute('data-slot'), target: a.target, rel: a.rel,
  }));
  assert.deepEqual(open, { text: '打开', href: `/ui/admin/devterm/launch/d-${dev.D.id}/1`, slot: '1',
    target: '_blank', rel: 'noopener' });
  assert.equal(await page.$eval(`${rowSel('D')} .dt-count`, (e) => e.textContent), '无终端');

  // N never reported: five unknown slots, nothing to end, no count.
  const n = await page.$eval(rowSel('N'), (tr) => ({
    states: [...tr.querySelectorAll('.dt-slot')].map((s) => s.getAttribute('data-state')),
    titles: [...tr.querySelectorAll('.dt-state')].map((s) => `${s.textContent}|${s.title}`),
    text: tr.textContent,
    count: tr.querySelector('.dt-count'),
  }));
  assert.deepEqual(n.states, ['unknown', 'unknown', 'unknown', 'unknown', 'unknown']);
  assert.deepEqual(new Set(n.titles), new Set(['?|会话状态未知:设备还没上报过设备终端状态']));
  assert.ok(!n.text.includes('结束全部'));
  assert.equal(n.count, null);

  // O: an agent too old.
  assert.ok((await page.$eval(rowSel('O'), (tr) => tr.textContent)).includes('需升级 agent 到 v2.42.0'));

  // The relay picker of D's free slot: the live stand-in measured, the dead
  // one not. Read in the same step as the wait: the 10 s refresh swaps the
  // row in anew, and its options get the latencies back only when the swap
  // settles.
  const latencies = await (await page.waitForFunction((sel) => {
    const opts = [...document.querySelectorAll(`${sel} select.dt-relay-pick option`)];
    if (!opts.every((o) => !o.getAttribute('data-entry') || / · (\d+ ms|不通)$/.test(o.textContent))) return false;
    const text = (id) => opts.find((o) => (o.value || 'r-live') === id)?.textContent ?? '';
    return { live: text('r-live'), dead: text('r-dead') };
  }, { timeout: 30000 }, rowSel('D'))).jsonValue();
  assert.match(latencies.live, /^替身中转\(默认\) · \d+ ms$/);
  assert.match(latencies.dead, /^断线中转 · 不通$/);
  assert.equal(pings.filter((p) => p === '/dt/ping').length, 3);

  // Picking the other relay rewrites the open link; the default again
  // removes it. Picked (as page.select does) and read in one step: the
  // 10 s refresh may swap the row between two round trips.
  const pick = (kind, value) => page.$eval(`${rowSel('D')} select.dt-${kind}-pick`, (sel, value) => {
    sel.value = value;
    sel.dispatchEvent(new Event('input', { bubbles: true }));
    sel.dispatchEvent(new Event('change', { bubbles: true }));
    return sel.closest('tr').querySelector('a.dt-open').getAttribute('href');
  }, value);
  assert.equal(await pick('relay', 'r-dead'), `/ui/admin/devterm/launch/d-${dev.D.id}/1?relay=r-dead`);
  assert.equal(await pick('relay', ''), `/ui/admin/devterm/launch/d-${dev.D.id}/1`);
  // The user picker: the default user first (no parameter), bob by name.
  assert.deepEqual(await page.$$eval(`${rowSel('D')} select.dt-user-pick option`, (os) => os.map((o) => o.textContent)),
    ['alice(默认)', 'bob']);
  assert.equal(await pick('user', 'bob'), `/ui/admin/devterm/launch/d-${dev.D.id}/1?user=bob`);
  await pick('user', '');
  await page.evaluate(() => document.activeElement?.blur());
  await screens.shot(page, 'page', 'own devices: openable, never reported, agent too old; relay latencies');

  // The body comes again within a poll period or two: the marked row is
  // replaced by a fresh one.
  const seen = bodies.length;
  await page.$eval(rowSel('D'), (tr) => tr.setAttribute('data-seen', '1'));
  await page.waitForFunction((sel) => document.querySelector(sel) && !document.querySelector(`${sel}[data-seen]`),
    { timeout: 30000 }, rowSel('D'));
  assert.ok(bodies.length > seen);
  assert.equal(await page.$eval(rowSel('D'), (tr) => tr.getAttribute('data-openable')), '1');

  // The remark dialog: its input has focus; ticks pass and are held back.
  await clickSwapped(page, `${rowSel('D')} .dt-remark-edit[data-slot="1"]`);
  await page.waitForSelector('#dt-remark-dialog[open]');
  assert.equal(await page.$eval('#dt-remark-label', (e) => e.textContent), 'dt-d · 终端 #1');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'dt-remark-input');
  await screens.shot(page, 'remark-dialog', 'the remark dialog holds the refresh');
  const held = bodies.length;
  const reads = await page.evaluate(() => window.__busyReads);
  await page.waitForFunction((r) => window.__busyReads >= r + 2, { timeout: 40000 }, reads);
  assert.equal(bodies.length, held, 'no refresh while the remark input has focus');
  await page.click('#dt-remark-dialog [data-dlg-cancel]');
  await waitFor(() => bodies.length > held, 30000, 'the refresh after the dialog closed');

  assert.deepEqual(w.problems().filter((p) => !deadFailure(p)), []);
  await page.close();
});

test('shares page: a device-terminal grant on a pending share', async () => {
  await setUp();
  setMode('on');
  const notFound = (r) => /\/ui\/shares\/[^/]+\/devterm$/.test(new URL(r.url()).pathname);
  const { page, w } = await fx.signInOwner(notFound);
  await page.goto(`${fx.coord.base}/ui/shares`, { waitUntil: 'networkidle0' });
  const created = await post(page, '/ui/shares', { granteeEmail: fx.memberEmail, deviceId: dev.D.id, scope: 'single' });
  assert.equal(created.status, 200, created.text.slice(0, 300));
  const share = fx.coord.sql(`SELECT id FROM cross_account_shares WHERE owner_device_id = ${q(dev.D.id)}`).trim();
  assert.ok(share);

  // Refusals before the service, each on the page's banner.
  for (const [fields, text] of [[{ action: 'end', slot: '00' }, 'slot 必须是 0(全部)或 1–5'],
    [{ action: 'x' }, '不认识的设备终端操作']]) {
    const r = await post(page, `/ui/shares/${share}/devterm`, fields);
    assert.equal(r.status, 400);
    assert.ok(r.text.includes(text), text);
  }
  // The member is not the share's owner.
  const member = await fx.signInMember(notFound);
  await member.page.goto(`${fx.coord.base}/ui/shares`, { waitUntil: 'networkidle0' });
  const theirs = await post(member.page, `/ui/shares/${share}/devterm`, { action: 'set', user: 'bob', ttl: '1d' });
  assert.deepEqual([theirs.status, theirs.text], [404, 'not found\n']);
  await member.page.close();

  // The grant form of the pending share: bob for one day, confirmed.
  await page.reload({ waitUntil: 'networkidle0' });
  const form = 'form[data-dt-form="grant"]';
  await page.click('details.sh-dt-grant > summary');
  await page.select(`${form} [data-dt-user]`, 'bob');
  await page.select(`${form} select[name=ttl]`, '1d');
  await page.click(`${form} button[type=submit]`);
  await page.waitForSelector('#confirm-dialog[open]');
  assert.equal(await page.$eval('#confirm-dialog .dlg-title', (e) => e.textContent), '授予设备终端');
  await Promise.all([page.waitForNavigation({ waitUntil: 'networkidle0' }), page.click('#confirm-dialog [data-dlg-ok]')]);
  assert.equal(new URL(page.url()).pathname, '/ui/shares');
  const summary = await page.$eval('.sh-dt p', (p) => p.textContent);
  assert.ok(summary.includes('设备终端 · 以 bob 登录 · 自接受起 1 天 · 待对方接受'), summary);
  await screens.shot(page, 'share-grant', 'the pending share with its device-terminal grant');
  assert.deepEqual(w.problems(), []);
  await page.close();
});
