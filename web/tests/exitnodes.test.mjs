// The exit-node page in Chromium against the real coord: the owner's
// consumer C (v1.73.0) and candidate-to-be E enrolled with the scripted
// agent, which answers their "get_state" and exit commands while the suite
// runs (C reports the exit it was told to use). The owner marks E as an
// exit, points C at it, and edits C's exempt list; the 10 s ticks hold off
// while the assign select is changed or the exempt card has focus, events
// still re-render, and typed text survives a refresh.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { consoleFixture, post, q } from './console_fixture.mjs';
import { ScriptedAgent, Screens, clickSwapped, selectSwapped, settled } from './harness.mjs';

const devs = {};
let agent;
const fx = consoleFixture({}, { setup: enrol });
const screens = new Screens('exitnodes');
const RANGES = ['10.0.0.0/8', '172.16.0.0/12', '192.168.0.0/16', 'fc00::/7'];

async function enrol(fx) {
  agent = new ScriptedAgent(fx.coord.base, fx.owner.token);
  devs.c = await agent.enrol('consumer-c');
  devs.e = await agent.enrol('exit-e');
  // Seen an hour ahead: online for the whole suite, whatever its pace.
  const seen = new Date(Date.now() + 3600e3).toISOString();
  fx.coord.sql(`UPDATE devices SET last_seen_at = ${q(seen)}, version = 'v1.73.0';`);
}

// What each device reports: C the exit it was last told to use, E its NAT.
const state = {};
function stateOf(dev) {
  if (dev === devs.e) return { exitNode: '', exitNAT: true, exitNATEgress: 'eth0', exitNATIPv6: false, exitNATForwarding: true };
  return { exitNode: state.cExit || '', exitLanAccess: true, exemptIPs: state.cExempt || [], installedBypassV4: RANGES.slice(0, 3),
    installedBypassV6: [], exemptIPsLastStatus: 'ok' };
}
let answering = true;
function pending(dev) {
  const out = fx.coord.sql(`SELECT id || '|' || action || '|' || COALESCE(params, '') FROM diag_requests WHERE device_id = ${q(dev.id)} ` +
    "AND status = 'pending' ORDER BY created_at").trim();
  return out ? out.split('\n').map((l) => { const [id, action, ...p] = l.split('|'); return { id, action, params: p.join('|') }; }) : [];
}
async function answerLoop() {
  while (answering) {
    for (const dev of [devs.c, devs.e].filter(Boolean)) {
      for (const r of pending(dev)) {
        if (r.action === 'set_exit_node') state.cExit = JSON.parse(r.params).exitNode;
        if (r.action === 'set_exempt_ips') state.cExempt = JSON.parse(r.params).ips;
        await agent.reportDiagResult(dev, { requestId: r.id, action: r.action, output: JSON.stringify(stateOf(dev)) });
      }
    }
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}
let loop;
after(async () => { answering = false; await loop; });

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Marks the element; the returned function tells whether it was replaced,
// and its replaced() waits (up to 30 s) until it is.
async function mark(page, sel) {
  const key = `__mark${Math.random().toString(36).slice(2)}`;
  await page.evaluate((sel, key) => { window[key] = document.querySelector(sel); }, sel, key);
  const gone = () => page.evaluate((key) => !window[key].isConnected, key);
  gone.replaced = () => page.waitForFunction((key) => !window[key].isConnected, { timeout: 30000 }, key).catch(() => {});
  return gone;
}
async function confirmWith(page, title) {
  await page.waitForSelector('#confirm-dialog[open]');
  assert.equal(await page.$eval('#confirm-dialog .dlg-title', (e) => e.textContent), title);
  await page.click('#confirm-dialog [data-dlg-ok]');
}

test('the owner marks an exit, assigns it and edits the exempt list', async () => {
  const { page, w } = await fx.signInOwner();
  await page.goto(`${fx.coord.base}/ui/admin/exit-nodes`, { waitUntil: 'load' });
  loop = answerLoop();
  assert.equal(await page.$eval('h1', (e) => e.textContent), '出口节点');
  assert.match(await page.$eval('.exit-banner', (e) => e.textContent), /^本页展示出口的/);
  // One account: no filter, no e-mails under the hosts.
  assert.equal(await page.$('.acct-filter'), null);
  assert.equal(await page.$('.exit-owner'), null);
  const supplyRows = await page.$$eval('#exit-supply tbody tr', (rows) => rows.map((r) => r.querySelector('.exit-name').textContent));
  assert.deepEqual(supplyRows.sort(), ['consumer-c', 'exit-e']);
  // No candidate yet: the assign cells say so.
  assert.match(await page.$eval(`#exit-consume tr[data-device-id="${devs.c.id}"]`, (r) => r.textContent), /还没有出口候选/);
  await screens.shot(page, 'loaded', 'two devices, no candidate');

  // E becomes a candidate: no confirmation (no consumers), the section replaced, a toast, one ctlreq_ readback.
  const supplyGone = await mark(page, '#exit-supply');
  await page.click(`#exit-supply tr[data-device-id="${devs.e.id}"] .exit-cand button`);
  await page.waitForFunction(() => /已设为出口候选/.test(document.querySelector('#toast')?.textContent || ''));
  assert.equal(await supplyGone(), true);
  assert.equal(await page.$eval(`#exit-supply tr[data-device-id="${devs.e.id}"] .exit-cand button`, (b) => b.textContent), '取消候选');
  const asked = fx.coord.sql(`SELECT id FROM diag_requests WHERE device_id = ${q(devs.e.id)} AND action = 'get_state'`).trim();
  assert.match(asked, /^ctlreq_/);
  // candidateChanged re-rendered the consume section: C can now pick E.
  await page.waitForSelector(`#exit-sel-${devs.c.id}`);
  // The readback lands and the supply section stops polling; the NAT column fills in.
  await page.waitForFunction(() => !document.querySelector('#exit-supply').hasAttribute('data-converging'), { timeout: 30000 });
  await page.waitForFunction((id) => /✓ NAT \(eth0\)/.test(document.querySelector(`#exit-supply tr[data-device-id="${id}"]`).textContent),
    { timeout: 30000 }, devs.e.id);

  // Change C's select: 应用 enabled, the gate says dirty, the 10 s tick leaves the section alone.
  // Selects and clicks reach into sections the 10 s polls swap whole.
  const cell = `#exit-consume tr[data-device-id="${devs.c.id}"] [data-exit-assign]`;
  assert.equal(await page.$eval(`${cell} [data-exit-apply]`, (b) => b.disabled), true);
  assert.equal(await page.$eval(`#lan-${devs.c.id}`, (c) => c.checked), true);
  assert.equal(await page.evaluate(() => window.veltaExitDirty()), false);
  await selectSwapped(page, `#exit-sel-${devs.c.id}`, devs.e.id);
  assert.equal(await page.$eval(`${cell} [data-exit-apply]`, (b) => b.disabled || b.hidden), false);
  assert.equal(await page.evaluate(() => window.veltaExitDirty()), true);
  // The poll's next tick reads the gate (recorded here) and, held back,
  // starts no request; none may still be on its way from before the change.
  await page.evaluate(() => {
    const dirty = window.veltaExitDirty;
    window.__gate = [];
    window.veltaExitDirty = () => { const d = dirty(); window.__gate.push(d); return d; };
    window.__consumePolls = 0;
    document.body.addEventListener('htmx:confirm', (e) => {
      if (e.detail.elt.matches('.exit-poll[hx-get$="/consume"]')) window.__consumePolls++;
    });
  });
  await page.waitForFunction(() => !document.querySelector('.htmx-request'), { timeout: 30000 });
  const consumeGone = await mark(page, '#exit-consume');
  await page.waitForFunction(() => window.__gate.length > 0, { timeout: 30000 });
  assert.deepEqual(await page.evaluate(() => [window.__gate[0], window.__consumePolls]), [true, 0],
    'the tick found the section dirty and sent nothing');
  assert.equal(await consumeGone(), false, 'the tick skipped the dirty consume section');
  await screens.shot(page, 'assign-changed', 'C points at E, not applied yet; the tick left it alone');
  // An exitChanged event still re-renders it.
  await page.evaluate(() => htmx.trigger(document.body, 'exitChanged'));
  await consumeGone.replaced();
  assert.equal(await consumeGone(), true, 'exitChanged re-rendered the consume section');
  assert.equal(await page.evaluate(() => window.veltaExitDirty()), false);

  // Apply: confirmation, 204 with exitChanged, the exact parameters queued.
  // The new section's form is bound by htmx when its swap settles; clicked
  // before, it would submit natively.
  await settled(page);
  await selectSwapped(page, `#exit-sel-${devs.c.id}`, devs.e.id);
  const used = page.waitForResponse((r) => new URL(r.url()).pathname === '/ui/admin/exit-nodes/use');
  await page.click(`${cell} [data-exit-apply]`);
  await confirmWith(page, '应用出口');
  const answer = await used;
  assert.equal(answer.status(), 204);
  assert.match(answer.headers()['hx-trigger'], /exitChanged/);
  const params = fx.coord.sql(`SELECT params FROM diag_requests WHERE device_id = ${q(devs.c.id)} AND action = 'set_exit_node'`).trim();
  assert.deepEqual(JSON.parse(params), { exitNode: devs.e.id, seedExempt: RANGES, lanAccess: true });
  assert.equal(params, JSON.stringify({ exitNode: devs.e.id, seedExempt: RANGES, lanAccess: true }));
  // The agent reports the exit: the row names E and offers 取消使用 instead of 应用.
  await page.waitForFunction((id) => document.querySelector(`#exit-consume tr[data-device-id="${id}"] .exit-current`)?.textContent === 'exit-e',
    { timeout: 30000 }, devs.c.id);
  assert.equal(await page.$eval(`${cell} [data-exit-apply]`, (b) => b.hidden), true);
  assert.equal(await page.$eval(`${cell} [data-exit-clear]`, (b) => b.hidden), false);
  // Choosing "不走出口(清除)" keeps the cancel form as the one button.
  await selectSwapped(page, `#exit-sel-${devs.c.id}`, '');
  assert.equal(await page.$eval(`${cell} [data-exit-apply]`, (b) => b.hidden), true);
  await selectSwapped(page, `#exit-sel-${devs.c.id}`, devs.e.id);
  await screens.shot(page, 'assigned', 'C uses E');

  // Exempt list: text typed into C's textarea survives an exemptChanged refresh; focus holds the tick.
  const ta = `#exempt-ta-${devs.c.id}`;
  await clickSwapped(page, ta);
  await page.keyboard.type('203.0.113.0/24');
  assert.equal(await page.evaluate(() => window.veltaExemptEditing()), true);
  await page.$eval(`#exempt-off-${devs.c.id}`, (c) => { c.checked = true; });
  const exemptGone = await mark(page, '#exit-exempt');
  const refreshed = page.waitForResponse((r) => new URL(r.url()).pathname === '/ui/admin/exit-nodes/exempt' && r.request().method() === 'GET');
  await page.evaluate(() => htmx.trigger(document.body, 'exemptChanged'));
  await refreshed;
  await exemptGone.replaced();
  assert.equal(await exemptGone(), true);
  assert.equal(await page.$eval(ta, (t) => t.value), '203.0.113.0/24');
  assert.equal(await page.$eval(`#exempt-off-${devs.c.id}`, (c) => c.checked), true);
  await screens.shot(page, 'exempt-typed', 'typed text and 离线也下发 kept across a refresh');

  // Save it: confirmation, 204, the list queued and reported back.
  const saved = page.waitForResponse((r) => new URL(r.url()).pathname === '/ui/admin/exit-nodes/exempt' && r.request().method() === 'POST');
  await settled(page);  // the refreshed section's form bound by htmx
  await page.click(`#exit-exempt tr[data-device-id="${devs.c.id}"] .exit-exempt-form button[type=submit]`);
  await confirmWith(page, '保存豁免表');
  assert.equal((await saved).status(), 204);
  // The agent reports the saved list back: the next refresh renders it,
  // and the installed bypasses lack it: drift, with 重新应用 offered.
  await page.evaluate(() => document.activeElement.blur());
  const row = `#exit-exempt tr[data-device-id="${devs.c.id}"]`;
  let drift = false;
  for (let i = 0; i < 60 && !drift; i++) {
    await page.evaluate(() => htmx.trigger(document.body, 'exemptChanged'));
    await sleep(500);
    drift = await page.$eval(row, (r) => /待重新应用/.test(r.textContent));
  }
  assert.equal(drift, true, 'the reported list shows as drift');
  assert.equal(await page.$eval(ta, (t) => t.defaultValue), '203.0.113.0/24\n');
  assert.notEqual(await page.$(`${row} .exit-reapply`), null);
  await screens.shot(page, 'exempt-saved', 'saved list reported back, drift shown');

  // The default table: save, a stale version's 409, the export.
  const dflt = await post(page, '/ui/admin/exit-nodes/default-exempt', { ips_text: '10.1.2.3/8', version: '0' });
  assert.equal(dflt.status, 200);
  const stale = await post(page, '/ui/admin/exit-nodes/default-exempt', { ips_text: '10.1.2.3/8', version: '0' });
  assert.deepEqual([stale.status, stale.text], [409, '默认表已被改动,请刷新后重试\n']);
  const exp = await page.evaluate(async () => {
    const r = await fetch('/ui/admin/exit-nodes/default-exempt/export');
    return { disp: r.headers.get('Content-Disposition'), body: await r.text() };
  });
  assert.deepEqual(exp, { disp: 'attachment; filename="default-exempt.txt"', body: '10.0.0.0/8\n' });
  await page.goto(`${fx.coord.base}/ui/admin/exit-nodes`, { waitUntil: 'load' });
  assert.equal(await page.$eval('#exit-default-ta', (t) => t.value), '10.0.0.0/8\n');
  await screens.shot(page, 'reloaded', 'after the default table was saved');
  assert.deepEqual(w.problems().filter((p) => !/answer 409/.test(p)), []);
  await page.close();
});

test('the page\'s writes against the real coord: seeds by version, refusals, the default table\'s limits', async () => {
  const { page } = await fx.signInOwner(() => true);
  await page.goto(`${fx.coord.base}/ui/admin/exit-nodes`, { waitUntil: 'load' });
  const seen = new Date(Date.now() + 3600e3).toISOString();
  const win = await agent.enrol('windows-w', 'windows');
  const f = await agent.enrol('exit-f');
  fx.coord.sql(`UPDATE devices SET last_seen_at = ${q(seen)}, version = 'v1.73.0' WHERE id IN (${q(win.id)}, ${q(f.id)});`);
  const queued = (dev) => fx.coord.sql(`SELECT params FROM diag_requests WHERE device_id = ${q(dev.id)} AND action = 'set_exit_node' ` +
    "ORDER BY created_at DESC, rowid DESC LIMIT 1").trim();

  // C at v1.72.0: the exit alone, no seed.
  fx.coord.sql(`UPDATE devices SET version = 'v1.72.0' WHERE id = ${q(devs.c.id)}`);
  const old = await post(page, '/ui/admin/exit-nodes/use', { id: devs.c.id, exitNode: devs.e.id, lanAccess: 'on' });
  assert.deepEqual([old.status, old.trigger], [204, 'exitChanged']);
  assert.equal(queued(devs.c), JSON.stringify({ exitNode: devs.e.id }));
  fx.coord.sql(`UPDATE devices SET version = 'v1.73.0' WHERE id = ${q(devs.c.id)}`);
  // Clearing sends the empty exit, also for a Windows consumer.
  for (const dev of [devs.c, win]) {
    const clear = await post(page, '/ui/admin/exit-nodes/use', { id: dev.id, exitNode: '' });
    assert.equal(clear.status, 204, clear.text);
    assert.equal(queued(dev), '{"exitNode":""}');
  }

  // The candidate mark: refused on C while its readback names an exit;
  // on F the supply section with candidateChanged and one ctlreq_ readback.
  assert.equal((await post(page, '/ui/admin/exit-nodes/use', { id: devs.c.id, exitNode: devs.e.id })).status, 204);
  for (let i = 0; i < 100 && pending(devs.c).length; i++) await sleep(100);
  assert.deepEqual(pending(devs.c), [], 'the agent answered');
  assert.equal(state.cExit, devs.e.id);
  // A fresh state readback of C names the exit.
  assert.equal((await post(page, `/ui/operations/state/${devs.c.id}`)).status, 204);
  for (let i = 0; i < 100 && pending(devs.c).length; i++) await sleep(100);
  const busy = await post(page, '/ui/admin/exit-nodes/candidate', { id: devs.c.id, enabled: 'true' });
  assert.deepEqual([busy.status, busy.text], [400, '该设备正在消费出口,不能同时设为出口候选(请先停止其出口)\n']);
  const cand = await post(page, '/ui/admin/exit-nodes/candidate', { id: f.id, enabled: 'true' });
  assert.deepEqual([cand.status, cand.trigger], [200, 'candidateChanged']);
  assert.match(cand.text, /^<section class="card exit-section" id="exit-supply"/);
  const asked = fx.coord.sql(`SELECT id FROM diag_requests WHERE device_id = ${q(f.id)} AND action = 'get_state' AND status = 'pending'`)
    .trim().split('\n');
  assert.equal(asked.length, 1);
  assert.match(asked[0], /^ctlreq_/);

  // The default table: a never-saved one exports the four ranges (no
  // coordinator given by IP literal); the refusals of a save and an upload.
  fx.coord.sql('DELETE FROM account_exempt_defaults');
  const exp = await page.evaluate(async () => {
    const r = await fetch('/ui/admin/exit-nodes/default-exempt/export');
    return { disp: r.headers.get('Content-Disposition'), body: await r.text() };
  });
  assert.deepEqual(exp, { disp: 'attachment; filename="default-exempt.txt"', body: RANGES.join('\n') + '\n' });
  const save = (ips) => post(page, '/ui/admin/exit-nodes/default-exempt', { ips_text: ips, version: '0' });
  const ten = await save('10.1.2.3/8');
  assert.equal(ten.status, 200);
  assert.match(ten.text, />10\.0\.0\.0\/8\n<\/textarea>/);
  fx.coord.sql('DELETE FROM account_exempt_defaults');
  assert.deepEqual(await save('0.0.0.0/0').then((r) => [r.status, r.text]),
    [400, '默认路由形条目会绕过整个出口,已拒绝:"0.0.0.0/0"\n']);
  const many = Array.from({ length: 2001 }, (_, i) => `10.1.${i >> 8}.${i & 255}`).join('\n');
  assert.deepEqual(await save(many).then((r) => [r.status, r.text]), [400, '条目过多(上限 2000)\n']);
  const big = await page.evaluate(async () => {
    const fd = new FormData();
    fd.append('version', '0');
    fd.append('file', new Blob(['#'.repeat(262145)], { type: 'text/plain' }), 'big.txt');
    const r = await fetch('/ui/admin/exit-nodes/default-exempt/import',
      { method: 'POST', headers: { 'X-CSRF-Token': document.body.dataset.csrf }, body: fd });
    return [r.status, await r.text()];
  });
  assert.deepEqual(big, [400, '上传过大或格式错误\n']);
  await page.close();
});
