// The operations page's batch card and upgrade stop in Chromium against the
// real coord: a member's devices enrolled with the scripted agent (alpha
// and delta online at v2.0.0, beta offline), seen by the owner. The
// scripted agent answers every pending request of alpha and delta with its
// current state, so a switch that was sent shows up in the next readback.
// Also the dispatch's outcome texts, the stop's summaries and the
// script's version order on their own.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { consoleFixture, q } from './console_fixture.mjs';
import { ScriptedAgent, Screens, clickSwapped } from './harness.mjs';

const devs = {};
let agent;
const fx = consoleFixture({}, { setup: enrol });
const screens = new Screens('operations_actions');
const state = { relayOnly: false, qualityReroute: 'enforce', up: true, relayHealthy: true, relaySelfHeal: false,
  linkStability: true, endpointSource: 'stun', coordServers: ['https://coord.test:8443'] };

async function enrol(fx) {
  fx.grant(fx.member.id, 'authkey.create@self');
  agent = new ScriptedAgent(fx.coord.base, fx.member.token);
  for (const h of ['alpha', 'beta', 'delta']) devs[h] = await agent.enrol(h);
  const seen = new Date(Date.now() + 3600e3).toISOString();
  const long = new Date(Date.now() - 86400e3).toISOString();
  fx.coord.sql(`UPDATE devices SET last_seen_at = ${q(long)}, version = 'v2.0.0';` +
    `UPDATE devices SET last_seen_at = ${q(seen)} WHERE id IN (${q(devs.alpha.id)}, ${q(devs.delta.id)});`);
}

// The scripted agent: every pending request of the online devices is
// answered with the state as it is now.
let answering = true;
const answered = [];
async function answerLoop() {
  while (answering) {
    for (const dev of [devs.alpha, devs.delta]) {
      if (!dev) continue;
      const out = fx.coord.sql(`SELECT id || ' ' || action FROM diag_requests WHERE device_id = ${q(dev.id)} ` +
        "AND status = 'pending' ORDER BY created_at").trim();
      for (const line of out ? out.split('\n') : []) {
        const [id, action] = line.split(' ');
        const r = await agent.reportDiagResult(dev, { requestId: id, action, output: JSON.stringify(state) });
        if (r.status < 300) answered.push(action);
      }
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

// Records every text a status cell shows, however briefly.
function watchStatusCells(page) {
  return page.evaluate(() => {
    window.__statusSeen = {};
    const note = (cell) => {
      const id = cell.id.slice('opsstatus-'.length);
      (window.__statusSeen[id] ||= []).push(cell.textContent);
    };
    new MutationObserver((records) => {
      for (const r of records) {
        const cell = (r.target.nodeType === 1 ? r.target : r.target.parentElement)?.closest?.('td.ops-status');
        if (cell) note(cell);
        for (const n of r.addedNodes) {
          if (n.nodeType === 1) n.querySelectorAll?.('td.ops-status').forEach(note);
        }
      }
    }).observe(document.getElementById('ops-wrap'), { subtree: true, childList: true, characterData: true });
  });
}

test('the dispatch outcome table, the stop summaries and the version order', async () => {
  loop = answerLoop();
  const { page, newProblems } = await owner();
  await page.goto(`${fx.coord.base}/ui/operations`, { waitUntil: 'load' });
  const views = await page.evaluate(() => ['enqueued', 'skipped_offline', 'skipped_unsupported', 'skipped_disabled',
    'skipped_paused', 'skipped_busy', 'skipped_already_current', 'skipped_below_floor', 'skipped_version_unavailable',
    'skipped_enforce_precheck', 'skipped_retired', 'failed', 'constructor', ''].map((r) => {
    const v = window.opsPage.outcomeView(r, 'set_relay_self_heal');
    return [r, v.cell, v.detail, v.count];
  }));
  assert.deepEqual(views, [
    ['enqueued', '已推送', '', 'queued'],
    ['skipped_offline', '离线已跳过', '离线已跳过', 'skipped'],
    ['skipped_unsupported', 'agent 版本不支持·跳过', 'agent 版本不支持,跳过', 'skipped'],
    ['skipped_disabled', '动作已禁用', '该动作已暂时禁用', 'skipped'],
    ['skipped_paused', '升级已暂停', '升级已暂停,请先解锁', 'skipped'],
    ['skipped_busy', '任务执行中', '有升级任务执行中', 'skipped'],
    ['skipped_already_current', '已在目标版本·跳过', '已在目标版本,跳过', 'skipped'],
    ['skipped_below_floor', '低于地板·跳过', '低于地板 v1.93.0,跳过', 'skipped'],
    ['skipped_version_unavailable', '版本不可用·跳过', '版本不可用/残缺,跳过', 'skipped'],
    ['skipped_enforce_precheck', 'enforce 预检拦截·跳过', 'enforce 预检拦截,跳过', 'skipped'],
    ['skipped_retired', '开关已退役·未下发', '该开关自 agent v2.31.0 起已退役(恒开),未下发', 'skipped'],
    ['failed', '入队失败', '入队失败', 'failed'],
    ['constructor', '入队失败', '入队失败', 'failed'],
    ['', '入队失败', '入队失败', 'failed'],
  ]);
  assert.equal(await page.evaluate(() => window.opsPage.outcomeView('enqueued', 'trigger_upgrade').cell), '已加入队列');

  const summaries = await page.evaluate(() => [
    { queued: 0, inflight: 0, picked: 0, unpaused: false },
    { queued: 0, inflight: 0, picked: 0, unpaused: true },
    { queued: 3, inflight: 1, picked: 0, unpaused: false },
    { queued: 0, inflight: 2, picked: 2, unpaused: true },
  ].map((j) => window.opsPage.stopSummary(j)));
  assert.deepEqual(summaries, [
    '当前没有在途升级。现在可以重新选择设备升级。',
    '当前没有在途升级,已解除暂停。现在可以重新选择设备升级。',
    '已停止升级:取消排队 3 台、停止等待在途 1 台。现在可以重新选择设备升级。',
    '已停止升级:取消排队 0 台、停止等待在途 2 台,已解除暂停。其中 2 台已取件,升级可能仍会完成;这几台 10 分钟内再选会被判跳过。' +
      '现在可以重新选择设备升级。',
  ]);
  const order = await page.evaluate(() => [['v2.0.0', 'v1.94.0'], ['1.10.0', 'v1.9.0'], ['v1.9.0', 'v1.10.0'],
    ['v2.0.0', 'v2.0.0'], ['v2.0.0-rc1', 'v1.0.0'], ['v2.0', 'v1.0.0'], ['', 'v1.0.0']]
    .map(([a, b]) => window.opsPage.versionNewer(a, b)));
  assert.deepEqual(order, [true, true, false, false, false, false, false]);
  assert.deepEqual(newProblems(), []);
});

test('a setting applied to two devices is pushed, then verified from their readbacks', async () => {
  const { page, newProblems } = await owner();
  await page.goto(`${fx.coord.base}/ui/operations`, { waitUntil: 'load' });
  await page.waitForFunction(() => /^更新完成/.test(document.querySelector('#ops-progress').textContent), { timeout: 30000 });
  assert.equal(await page.$eval('#ops-hint', (e) => e.textContent), '勾选设备以启用');
  await screens.shot(page, 'card', 'the batch card, nothing ticked');

  // Nothing ticked: the summary asks for devices.
  await page.click('[data-action="set_relay_self_heal"] [data-apply]');
  assert.equal(await page.$eval('#ops-summary', (e) => e.textContent), '请先勾选设备');

  // The card's select-all ticks both online rows and mirrors the header's.
  await page.click('.ops-selall input.ops-tick-all');
  assert.equal(await page.$eval('#ops-hint', (e) => e.textContent), '作用于勾选的 2 台');
  assert.equal(await page.$eval('#ops-table thead input.ops-tick-all', (c) => c.checked), true);
  await page.click('#ops-clear');
  assert.equal(await page.$eval('#ops-hint', (e) => e.textContent), '勾选设备以启用');
  for (const d of [devs.alpha, devs.delta]) await clickSwapped(page, `#opsrow-${d.id} input.ops-tick`);
  assert.equal(await page.$eval('#ops-hint', (e) => e.textContent), '作用于勾选的 2 台');

  // 中继自愈 on, applied: both pushed, then the agent reports it on.
  await page.click('[data-action="set_relay_self_heal"] .seg-btn[data-value="true"]');
  assert.equal(await page.$eval('[data-action="set_relay_self_heal"] input[data-holder]', (i) => i.value), 'true');
  await watchStatusCells(page);
  const sent = page.waitForResponse((r) => new URL(r.url()).pathname === '/ui/operations/control');
  await page.click('[data-action="set_relay_self_heal"] [data-apply]');
  const answer = await (await sent).json();
  assert.deepEqual(answer.outcomes.map((o) => o.Result), ['enqueued', 'enqueued']);
  await page.waitForFunction(() => /^已下发 2 · 生效 0 · 失败\/跳过 0$/.test(document.querySelector('#ops-summary').textContent));
  assert.equal(await page.evaluate(() => window.v2Busy), true);
  await screens.shot(page, 'pushed', '中继自愈 开 applied to alpha and delta: pushed, verification running');
  state.relaySelfHeal = true;
  await page.waitForFunction(() => document.querySelector('#ops-summary').textContent === '已下发 2 · 生效 2 · 失败/跳过 0',
    { timeout: 90000 });
  // The cells as the verification left them; the table's next 10 s re-read
  // may already have redrawn them from the settled rows.
  const seen = await page.evaluate(() => window.__statusSeen);
  for (const d of [devs.alpha, devs.delta]) {
    assert.ok(seen[d.id]?.includes('已推送'), `${d.id} showed 已推送: ${JSON.stringify(seen[d.id])}`);
    assert.ok(seen[d.id]?.includes('已生效 ○'), `${d.id} showed 已生效 ○: ${JSON.stringify(seen[d.id])}`);
    assert.equal(await page.$eval(`#opsrow-${d.id} .cell-selfheal`, (e) => e.getAttribute('data-value')), '○');
    assert.equal(await page.$eval(`#opsrow-${d.id} input.ops-tick`, (c) => c.checked), true);
  }
  assert.ok(answered.includes('set_relay_self_heal'), 'the agent got the switch');
  assert.equal(await page.$eval('#ops-details-toggle', (b) => b.hidden), true);
  assert.equal(await page.evaluate(() => window.v2Busy), false);
  await screens.shot(page, 'verified', 'both took effect: 已生效 ○');

  // Relay-only on is dangerous: the styled confirmation; cancelled, nothing is sent.
  await page.click('[data-action="set_relay_only"] .seg-btn[data-value="true"]');
  await page.click('[data-action="set_relay_only"] [data-apply]');
  await page.waitForSelector('#confirm-dialog[open]');
  assert.equal(await page.$eval('#confirm-dialog .dlg-title', (e) => e.textContent), '危险动作');
  assert.equal(await page.$eval('#confirm-dialog .cf-q', (e) => e.textContent), '危险动作:确认对所选 2 台执行?');
  assert.equal(await page.$eval('#confirm-dialog [data-dlg-ok]', (e) => e.textContent), '执行');
  await screens.shot(page, 'danger-confirm', '仅中继不直连 开: the confirmation', { fullPage: false });
  await page.click('#confirm-dialog [data-dlg-cancel]');

  // The upgrade with a pinned version: the picker appears, the action is
  // refused per device (no release) and the picker resets on another choice.
  await page.click('button.ops-act[data-act="trigger_upgrade"]');
  assert.equal(await page.$eval('#ops-version-select', (e) => e.hidden), false);
  assert.deepEqual(await page.$$eval('#ops-version-select option', (os) => os.map((o) => [o.value, o.textContent])),
    [['', 'latest']]);
  await page.click('button.ops-act[data-act="vpn_up"]');
  assert.equal(await page.$eval('#ops-version-select', (e) => e.hidden), true);
  assert.equal(await page.$eval('input[name="action_choice"]:checked', (r) => r.value), 'vpn_up');
  assert.equal(await page.$eval('button.ops-act[data-act="vpn_down"]', (b) => [b.disabled, b.title].join('|')),
    'true|已暂时禁用:会永久打死该设备的中继数据面');

  // An offline row cannot be ticked, so a dispatch only names the ticked online ones;
  // an answer naming a device that was skipped writes its detail line.
  const beta = await page.$eval(`#opsrow-${devs.beta.id} input.ops-tick`, (c) => c.disabled);
  assert.equal(beta, true);
  assert.deepEqual(newProblems(), []);
});

test('停止升级 with nothing left running, and the pause banner', async () => {
  const { page, newProblems } = await owner();
  // An upgrade running when the page is drawn: the stop button shows. The
  // row is one the orchestrator's passes leave running (alpha still on its
  // baseline v2.0.0, the confirmation deadline an hour ahead); a row
  // without a baseline would be judged by the old meaning of its target,
  // ended "failed" by the next pass and the fleet paused before the stop.
  const now = new Date().toISOString();
  const deadline = new Date(Date.now() + 3600e3).toISOString();
  fx.coord.sql("INSERT INTO command_status (request_id, account_id, device_id, action, lifecycle, target, baseline, " +
    "confirm_deadline, created_at, updated_at) " +
    `VALUES ('up_run', ${q(fx.member.id)}, ${q(devs.alpha.id)}, 'trigger_upgrade', 'running', 'v2.1.0', 'v2.0.0', ` +
    `${q(deadline)}, ${q(now)}, ${q(now)})`);
  await page.goto(`${fx.coord.base}/ui/operations`, { waitUntil: 'load' });
  await page.waitForFunction(() => /^更新完成/.test(document.querySelector('#ops-progress').textContent), { timeout: 30000 });
  assert.equal(await page.$eval('.ops-tablebar button.ops-stop', (b) => b.hidden), false);
  assert.equal(await page.$eval('.ops-running', (e) => e.textContent), '● 升级任务执行中');
  assert.equal(await page.$eval('button.ops-act[data-act="trigger_upgrade"]', (b) => [b.disabled, b.title].join('|')),
    'true|任务执行中');
  await screens.shot(page, 'running', 'an upgrade running: the indicator and the stop button');

  // It finishes while the confirmation is open: the stop finds nothing. (Had
  // it finished before the click, the table's 10 s re-read could have
  // hidden the button and redrawn the counts first.)
  await page.click('.ops-tablebar button.ops-stop');
  await page.waitForSelector('#confirm-dialog[open]');
  assert.equal(await page.$eval('#confirm-dialog .dlg-title', (e) => e.textContent), '停止升级');
  assert.equal(await page.$eval('#confirm-dialog .cf-q', (e) => e.textContent),
    '将取消排队 0 台、停止等待在途 1 台;已取件的设备可能仍会完成升级。停止后可立即重新选择设备升级。');
  await screens.shot(page, 'stop-confirm', 'the stop confirmation with the drawn counts', { fullPage: false });
  fx.coord.sql("UPDATE command_status SET lifecycle = 'succeeded' WHERE request_id = 'up_run'");
  const refetched = page.waitForResponse((r) => new URL(r.url()).pathname === '/ui/operations/table');
  const stopped = page.waitForResponse((r) => new URL(r.url()).pathname === '/ui/operations/upgrade-stop');
  await page.click('#confirm-dialog [data-dlg-ok]');
  assert.equal(await (await stopped).text(), '{"queued":0,"inflight":0,"picked":0,"unpaused":false}\n');
  await refetched;
  await page.waitForFunction(() => document.querySelector('.ops-tablebar button.ops-stop').hidden &&
    !document.querySelector('.ops-running'));
  assert.equal(await page.$eval('#ops-summary', (e) => e.textContent), '当前没有在途升级。现在可以重新选择设备升级。');
  assert.equal(await page.$eval('button.ops-act[data-act="trigger_upgrade"]', (b) => [b.disabled, b.title].join('|')),
    'false|');
  assert.equal(await page.$eval('#ops-upgrade-unavailable', (e) => e.hidden), true);
  await screens.shot(page, 'stopped', 'after 停止升级: the summary, the upgrade action enabled');

  // A manual pause: the banner with its stop and unlock, the upgrade action disabled.
  const paused = await page.evaluate(async () => {
    const r = await fetch('/ui/operations/upgrade-pause', { method: 'POST', headers: { 'X-CSRF-Token': document.body.dataset.csrf } });
    await r.text();
    return [r.status, r.redirected, new URL(r.url).pathname];
  });
  assert.deepEqual(paused, [200, true, '/ui/operations']);
  await page.goto(`${fx.coord.base}/ui/operations`, { waitUntil: 'load' });
  assert.match(await page.$eval('.ops-pause-head', (e) => e.textContent), /^升级已暂停 — 管理员手动暂停;于 .+。$/);
  assert.equal(await page.$eval('#ops-pause-banner button[type="submit"]', (b) => b.textContent), '关闭暂停(解锁)');
  assert.equal(await page.$eval('#ops-pause-banner button.ops-stop', (b) => b.hidden), false);
  assert.equal(await page.$eval('#ops-upgrade-unavailable', (e) => e.textContent), '升级不可用(已暂停,先解锁)');
  await screens.shot(page, 'paused', 'the manual pause banner');
  assert.deepEqual(newProblems(), []);
});
