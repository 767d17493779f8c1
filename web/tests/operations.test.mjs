// The operations page in Chromium against the real coord (no release
// directory): a member's three devices enrolled with the scripted agent
// (alpha online at v2.0.0, beta offline, gamma online at v1.43.9) and the
// owner's box (offline), seen by the owner. The scripted agent answers
// alpha's "get_state" requests while the suite runs. Also the two state
// routes' answers: one deduplicated request, the status row only for
// record=1, nothing for an old agent, and a hidden device answered like a
// missing one.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { consoleFixture, post, q } from './console_fixture.mjs';
import { ScriptedAgent, Screens } from './harness.mjs';

const devs = {};
let agent, ownerBox;
const fx = consoleFixture({}, { setup: enrol });
const screens = new Screens('operations');
const STATE = { relayOnly: false, qualityReroute: 'enforce', up: true, relayHealthy: true, relaySelfHeal: false,
  linkStability: true, endpointSource: 'stun', coordServers: ['https://coord.test:8443'] };

async function enrol(fx) {
  fx.grant(fx.member.id, 'authkey.create@self', 'device.control@all');
  agent = new ScriptedAgent(fx.coord.base, fx.member.token);
  for (const h of ['alpha', 'beta', 'gamma']) devs[h] = await agent.enrol(h);
  ownerBox = await new ScriptedAgent(fx.coord.base, fx.owner.token).enrol('owner-box');
  // Seen an hour ahead: online for the whole suite, whatever its pace.
  const seen = new Date(Date.now() + 3600e3).toISOString();
  const long = new Date(Date.now() - 86400e3).toISOString();
  fx.coord.sql(`UPDATE devices SET last_seen_at = ${q(long)}, version = 'v2.0.0';` +
    `UPDATE devices SET last_seen_at = ${q(seen)} WHERE id IN (${q(devs.alpha.id)}, ${q(devs.gamma.id)});` +
    `UPDATE devices SET version = 'v1.43.9' WHERE id = ${q(devs.gamma.id)};`);
}

// The scripted agent: answers alpha's pending "get_state" requests.
let answering = false;
let answered = 0;
function pendingStates(dev) {
  const out = fx.coord.sql(`SELECT id FROM diag_requests WHERE device_id = ${q(dev.id)} AND action = 'get_state' ` +
    "AND status = 'pending' ORDER BY created_at").trim();
  return out ? out.split('\n') : [];
}
async function answerLoop() {
  while (answering) {
    for (const id of pendingStates(devs.alpha)) {
      const r = await agent.reportDiagResult(devs.alpha, { requestId: id, action: 'get_state', output: JSON.stringify(STATE) });
      if (r.status < 300) answered++;
    }
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}
let loop;
after(async () => { answering = false; await loop; });

let ownerSession;
async function owner() {
  ownerSession ??= await fx.signInOwner();
  const mark = ownerSession.w.problems().length;
  return { page: ownerSession.page, newProblems: () => ownerSession.w.problems().slice(mark) };
}

test('the state routes: one deduplicated request, the status row for record=1 only, hidden like missing', async () => {
  const { page, newProblems } = await owner();
  await page.goto(`${fx.coord.base}/ui/devices`, { waitUntil: 'load' });
  // Two refreshes of beta's state (record=true is not "1"): 204 each, one request, no status row.
  for (let i = 0; i < 2; i++) {
    const r = await post(page, `/ui/operations/state/${devs.beta.id}`, { record: 'true' });
    assert.equal(r.status, 204);
    assert.equal(r.text, '');
  }
  const beta = pendingStates(devs.beta);
  assert.equal(beta.length, 1);
  assert.match(beta[0], /^ctlreq_/);
  const rows = (id) => fx.coord.sql(`SELECT lifecycle FROM command_status WHERE device_id = ${q(id)} AND action = 'get_state'`).trim();
  assert.equal(rows(devs.beta.id), '');
  // The owner's box with record=1: one "dispatched" row.
  assert.equal((await post(page, `/ui/operations/state/${ownerBox.id}`, { record: '1' })).status, 204);
  assert.equal(rows(ownerBox.id), 'dispatched');
  // Below v1.44.0: 204 and nothing queued.
  assert.equal((await post(page, `/ui/operations/state/${devs.gamma.id}`, { record: '1' })).status, 204);
  assert.deepEqual(pendingStates(devs.gamma), []);
  fx.coord.sql(`DELETE FROM diag_requests WHERE device_id IN (${q(devs.beta.id)}, ${q(ownerBox.id)});` +
    `DELETE FROM command_status WHERE device_id = ${q(ownerBox.id)};`);
  assert.deepEqual(newProblems(), []);

  // The member holds device.control@all but no fleet grant: the owner's device is not found.
  const m = await fx.signInMember((r) => r.status() === 404);
  await m.page.goto(`${fx.coord.base}/ui/devices`, { waitUntil: 'load' });
  const hidden = await m.page.evaluate(async (id) => {
    const r = await fetch(`/ui/operations/state/${id}`);
    return { status: r.status, text: await r.text() };
  }, ownerBox.id);
  assert.deepEqual(hidden, { status: 404, text: 'not found\n' });
  const refresh = await post(m.page, `/ui/operations/state/${ownerBox.id}`, { record: '1' });
  assert.equal(refresh.status, 204);
  assert.deepEqual(pendingStates(ownerBox), []);
  assert.equal(rows(ownerBox.id), '');
  const own = await m.page.evaluate(async (id) => (await fetch(`/ui/operations/state/${id}`)).status, devs.alpha.id);
  assert.equal(own, 200);
  await m.page.close();
});

test('the owner refreshes a row and the whole table; the column group survives a swap', async () => {
  answering = true;
  loop = answerLoop();
  const { page, newProblems } = await owner();
  await page.evaluate(() => localStorage.removeItem('ops-cols-shown'));
  await page.goto(`${fx.coord.base}/ui/operations`, { waitUntil: 'load' });

  const heads = await page.$$eval('#ops-table thead th', (els) => els.map((e) => e.textContent));
  assert.equal(heads.length, 22);
  assert.deepEqual(heads.slice(1, 5), ['名称', 'IP', '在线', '版本']);
  assert.deepEqual(heads.slice(-2), ['状态', '刷新']);
  const tick = (id) => page.$eval(`#opsrow-${id} input[name="deviceIds"]`, (c) => ({ disabled: c.disabled, title: c.title }));
  assert.deepEqual(await tick(devs.beta.id), { disabled: true, title: '离线' });
  assert.deepEqual(await tick(devs.gamma.id), { disabled: true, title: '版本过低,需先手动升级' });
  assert.deepEqual(await tick(devs.alpha.id), { disabled: false, title: '' });
  assert.equal(await page.$eval('.ops-latest', (e) => e.textContent), '未配置发布');

  // The unrecorded refresh at page load: alpha only (the one online row at the floor), no status row left.
  await page.waitForFunction(() => /^更新完成/.test(document.querySelector('#ops-progress').textContent), { timeout: 30000 });
  assert.match(await page.$eval('#ops-progress', (e) => e.textContent), /^更新完成\(更新于 .+\)$/);
  const lifecycles = () => fx.coord.sql(`SELECT lifecycle FROM command_status WHERE device_id = ${q(devs.alpha.id)}`).trim();
  assert.equal(lifecycles(), '');
  await screens.shot(page, 'loaded', 'page load: alpha refreshed without a status row');

  // "刷新" on alpha's row: a recorded refresh, the row resolved with the agent's values.
  const before = answered;
  const row = `#opsrow-${devs.alpha.id}`;
  const replaced = async () => {
    await page.evaluate((sel) => { window.__oldRow = document.querySelector(sel); }, row);
    return () => page.waitForFunction((sel) => !window.__oldRow.isConnected &&
      document.querySelector(sel)?.getAttribute('data-fold-key') !== null, { timeout: 30000 }, row);
  };
  let waitRow = await replaced();
  // Clicked inside the page: the 10 s table poll may swap the row between a
  // lookup and a click from outside. Read in the same step: a tick sent just
  // before the click may still swap the row with its rendered status.
  assert.equal(await page.$eval(`${row} button.ops-refresh`, (b, id) => {
    b.click();
    return document.getElementById(`opsstatus-${id}`).textContent;
  }, devs.alpha.id), '刷新中');
  await waitRow();
  for (let i = 0; i < 100 && answered === before; i++) await new Promise((resolve) => setTimeout(resolve, 100));
  assert.ok(answered > before, 'the agent answered the recorded request');
  const marks = await page.$eval(row, (tr) => ({
    resolved: tr.getAttribute('data-resolved'),
    relayOnly: tr.querySelector('.cell-relayonly').getAttribute('data-value'),
    quality: tr.querySelector('.cell-quality').getAttribute('data-value'),
    up: tr.querySelector('.cell-up').getAttribute('data-value'),
  }));
  assert.deepEqual(marks, { resolved: 'true', relayOnly: '✕', quality: 'enforce', up: '○' });
  assert.notEqual(lifecycles(), '');

  // Show the 功能开关 group: kept in local storage and across a table swap.
  await page.click('input[data-cols-toggle="settings"]');
  assert.equal(await page.evaluate(() => localStorage.getItem('ops-cols-shown')), 'settings');
  // Looked up and read in one step: the 10 s table poll may swap the row in
  // between, and a detached cell has no computed style.
  const display = (sel) => page.evaluate((s) => getComputedStyle(document.querySelector(s)).display, sel);
  const shown = () => display(`${row} .cell-quality`);
  assert.equal(await shown(), 'table-cell');
  assert.equal(await display(`${row} .cell-up`), 'none');
  await screens.shot(page, 'row-refreshed', 'after 刷新 on alpha, with the 功能开关 group shown');
  waitRow = await replaced();
  const swapped = page.waitForResponse((r) => new URL(r.url()).pathname === '/ui/operations/table');
  await page.evaluate(() => htmx.trigger(document.body, 'upgradeStopped'));
  await swapped;
  await waitRow();
  assert.equal(await shown(), 'table-cell');
  assert.equal(await page.$eval('input[data-cols-toggle="settings"]', (c) => c.checked), true);

  // "状态刷新": the progress line, then the completion line with the time.
  await page.click('#ops-refresh-all');
  assert.equal(await page.$eval('#ops-progress', (e) => e.textContent), '状态更新中…(0/1)');
  await page.waitForFunction(() => /^更新完成/.test(document.querySelector('#ops-progress').textContent), { timeout: 30000 });
  assert.match(await page.$eval('#ops-progress', (e) => e.textContent), /^更新完成\(更新于 .+\)$/);
  assert.equal(await page.evaluate(() => window.v2Busy), false);
  await screens.shot(page, 'refreshed-all', '状态刷新 finished');

  // The effect verification a batch dispatch runs: alpha reports relay-only off, so "off" took effect.
  // The status cell read as the verification ends: once it gives the busy
  // count back, the table's 10 s poll may redraw the row.
  const verdict = await page.evaluate(async (id) => {
    const v = await window.opsPage.verify([{ id, name: 'alpha' }], 'set_relay_only', { on: 'false' });
    return { ...v, status: document.getElementById(`opsstatus-${id}`).textContent };
  }, devs.alpha.id);
  assert.deepEqual(verdict, { effective: 1, missed: [], status: '已生效 ○' });
  const targets = await page.evaluate(() => [
    ['set_multi_relay', { on: 'true' }], ['set_link_stability', { on: 'false' }], ['set_quality_reroute', { mode: 'enforce' }],
    ['vpn_down', {}], ['set_longlived', { flag_on: 'off', on: 'true' }], ['set_longlived', { on: 'true' }], ['repair_datapath', {}],
  ].map(([a, p]) => window.opsPage.effectTarget(a, p)));
  assert.deepEqual(targets, [{ cell: 'cell-multirelay', want: '○' }, { cell: 'cell-linkstability', want: '✕' },
    { cell: 'cell-quality', want: 'enforce' }, { cell: 'cell-up', want: '✕' }, { cell: 'cell-longlived', want: '✕' },
    { cell: 'cell-longlived', want: '○' }, null]);
  assert.equal(await page.evaluate(() => window.v2Busy), false);

  // A row answer that breaks off mid-body ends that row's refresh as failed,
  // and the whole-table refresh still finishes.
  await page.evaluate((id) => {
    window.__fetch = window.fetch;
    window.fetch = async (input, init) => {
      const r = await window.__fetch(input, init);
      const path = new URL(typeof input === 'string' ? input : input.url, location.href).pathname;
      if (path !== `/ui/operations/state/${encodeURIComponent(id)}` || (init && init.method === 'POST')) return r;
      const head = new TextEncoder().encode((await r.text()).slice(0, 40));
      const body = new ReadableStream({ start(c) { c.enqueue(head); c.error(new TypeError('network error')); } });
      return new Response(body, { status: r.status, headers: r.headers });
    };
  }, devs.alpha.id);
  await page.click('#ops-refresh-all');
  // Both read as the run ends: afterwards the table's poll may redraw the row.
  const ended = await (await page.waitForFunction((id) => /^更新完成/.test(document.querySelector('#ops-progress').textContent) &&
    { progress: document.querySelector('#ops-progress').textContent, status: document.getElementById(`opsstatus-${id}`).textContent },
  { timeout: 30000 }, devs.alpha.id)).jsonValue();
  assert.match(ended.progress, /^更新完成,1 台未响应\(更新于 .+\)$/);
  assert.equal(ended.status, '未响应');
  assert.equal(await page.evaluate(() => window.v2Busy), false);
  await screens.shot(page, 'broken-answer', '状态刷新 with alpha\'s row answer broken off mid-body');
  await page.evaluate(() => { window.fetch = window.__fetch; });

  // Narrow screen: the shell's foldable rows.
  await page.setViewport({ width: 390, height: 844 });
  await new Promise((resolve) => setTimeout(resolve, 600));  // the sidebar's slide
  await screens.shot(page, 'narrow', '390 px', { fullPage: false });
  await page.setViewport({ width: 1280, height: 860 });
  assert.deepEqual(newProblems(), []);
});
