// The disconnect diagnosis page against the real coord, with episodes and
// diagnostics results reported by the scripted agent through the agent
// API: paging (also far past the last page), the CSV export and the
// episode dump, diagnostics requests and their downloads, and in Chromium
// the focused request row (kept after its refresh) and a delete on a
// filtered second page.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { test } from 'node:test';
import { consoleFixture, memberEmail, q } from './console_fixture.mjs';
import { ScriptedAgent, Screens, clickSwapped, settled } from './harness.mjs';

const fx = consoleFixture();
const screens = new Screens('disconnects');

// A signed-in HTTP client outside the browser (redirects not followed).
async function client(email, password) {
  const r = await fetch(`${fx.coord.base}/ui/login`, {
    method: 'POST', redirect: 'manual', body: new URLSearchParams({ email, password }),
  });
  assert.equal(r.status, 302, `login of ${email}`);
  const pairs = r.headers.getSetCookie().map((c) => c.split(';')[0]);
  const csrf = pairs.find((p) => p.startsWith('velta_csrf=')).slice('velta_csrf='.length);
  const headers = { Cookie: pairs.join('; '), 'X-CSRF-Token': csrf };
  const call = async (method, path, form) => {
    const res = await fetch(`${fx.coord.base}${path}`, {
      method, redirect: 'manual', headers,
      body: form === undefined ? undefined : new URLSearchParams(form),
    });
    return { status: res.status, headers: res.headers, bytes: Buffer.from(await res.arrayBuffer()) };
  };
  return {
    get: (path) => call('GET', path),
    post: (path, form = {}) => call('POST', path, form),
  };
}

const text = (r) => r.bytes.toString('utf8');
const rows = (html) => (html.match(/data-ep-id=/g) || []).length;

function episode(peer, minutesAgo, extra = {}) {
  const start = new Date(Date.now() - minutesAgo * 60000);
  return {
    id: crypto.randomUUID(), subject: 'peer', peerPublicKey: peer.publicKey, startedAt: start.toISOString(),
    endedAt: new Date(start.getTime() + 30000).toISOString(), durationSec: 30, recovered: true,
    trigger: 'probe_loss', recoveryNote: '', samples: [], ...extra,
  };
}

test('paging, exports, dumps and diagnostics requests of the real coord', async () => {
  const agent = new ScriptedAgent(fx.coord.base, fx.owner.token);
  const alpha = await agent.enrol('alpha');
  const bravo = await agent.enrol('bravo');
  const report = async (dev, episodes) => {
    const r = await agent.call('POST', `/v1/devices/${dev.id}/disconnect-episodes`, { episodes },
      agent.deviceHeaders(dev));
    assert.equal(r.status, 204, r.text);
  };
  await report(alpha, Array.from({ length: 51 }, (_, i) => episode(bravo, i + 10)));
  const owner = await client(fx.coord.adminEmail, fx.owner.password);

  const body = text(await owner.get('/ui/disconnects/body'));
  assert.match(body, /第 1 \/ 共 2 页/);
  assert.equal(rows(body), 50);
  assert.equal(rows(text(await owner.get('/ui/disconnects/body?page=1'))), 1);
  for (const page of ['99999999999999999999', '9223372036854775807']) {
    assert.equal((await owner.get(`/ui/disconnects?page=${page}`)).status, 200, page);
    assert.equal((await owner.get(`/ui/disconnects/body?page=${page}`)).status, 200, page);
  }

  // 120 matching episodes, one still open with a formula as its trigger.
  const open = episode(bravo, 3, { trigger: '=1+1', recovered: false });
  delete open.endedAt;
  await report(alpha, [...Array.from({ length: 68 }, (_, i) => episode(bravo, i + 100)), open]);
  const csv = await owner.get('/ui/disconnects/export');
  assert.equal(csv.status, 200);
  assert.equal(csv.headers.get('content-type'), 'text/csv; charset=utf-8');
  assert.match(csv.headers.get('content-disposition'), /^attachment; filename="disconnects-\d{8}-\d{6}\.csv"$/);
  assert.deepEqual([...csv.bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
  const lines = text(csv).slice(1).split('\n');
  assert.equal(lines[0], '源,目标,主题,开始时间,时长(秒),已恢复,触发,样本数');
  assert.equal(lines.at(-1), '');
  assert.equal(lines.length - 2, 120);
  assert.match(lines[1], /^alpha,bravo,peer,[0-9TZ:-]+,\d+,进行中\(未恢复\),'=1\+1,0$/);

  // An id with a double quote, written into the database directly.
  fx.coord.sql(`INSERT INTO disconnect_episodes (id, account_id, reporter_device_id, peer_device_id, subject,
    started_at, ended_at, duration_sec, recovered, "trigger", recovery_note, samples, reported_at)
    SELECT 'ep"1', account_id, id, NULL, 'coord', '2026-01-01T00:00:00Z', '2026-01-01T00:01:00Z', 60, 1, 'x', '',
    '[]', '2026-01-01T00:01:00Z' FROM devices WHERE id = ${q(alpha.id)}`);
  const dump = await owner.get(`/ui/disconnects/${encodeURIComponent(alpha.id)}/${encodeURIComponent('ep"1')}/download`);
  assert.equal(dump.status, 200);
  assert.equal(dump.headers.get('content-disposition'), 'attachment; filename="disconnect-ep_1.txt"');
  assert.ok(text(dump).startsWith('\ufeff断连事件 ep"1\n源: alpha\n目标: coord\n'), text(dump));

  // Diagnostics requests.
  const queued = await owner.post(`/ui/devices/${alpha.id}/diag`, { action: 'wg_peers' });
  assert.equal(queued.status, 303);
  const location = queued.headers.get('location');
  assert.match(location, /^\/ui\/disconnects\?focus=diagreq_[0-9a-f]{64}$/);
  const reqID = location.split('=')[1];
  for (const action of ['coord_log_tail', 'get_state', '']) {
    const r = await owner.post(`/ui/devices/${alpha.id}/diag`, { action });
    assert.deepEqual([r.status, text(r)], [400, 'unknown action\n'], action);
  }
  const pending = text(await owner.get(`/ui/diag/${reqID}/download`));
  assert.ok(pending.startsWith(`\ufeff诊断请求 ${reqID}\n设备: ${alpha.id}\n动作: wg_peers\n状态: pending\n`), pending);
  assert.ok(pending.endsWith('(暂无结果)\n'), pending);
  fx.grant(fx.member.id, 'diag.view@self', 'disconnect.view@self');
  const member = await client(memberEmail, fx.memberPassword);
  const foreign = await member.get(`/ui/diag/${reqID}/download`);
  assert.deepEqual([foreign.status, text(foreign)], [404, 'not found\n']);
  const foreignEpisode = await member.get(`/ui/disconnects/${encodeURIComponent(alpha.id)}/${encodeURIComponent('ep"1')}/download`);
  assert.deepEqual([foreignEpisode.status, text(foreignEpisode)], [404, 'not found\n']);

  // The agent answers: the download carries the output.
  const answered = await agent.reportDiagResult(alpha, { requestId: reqID, action: 'wg_peers', output: 'peer ok' });
  assert.equal(answered.status, 204, answered.text);
  assert.ok(text(await owner.get(`/ui/diag/${reqID}/download`)).endsWith('\n--- 输出 ---\npeer ok\n'));
  fx.reqID = reqID;
  fx.alpha = alpha;
});

test('Chromium: the focused request row, its refresh, and a delete on a filtered second page', async () => {
  const { page, w } = await fx.signInOwner();
  await page.goto(`${fx.coord.base}/ui/disconnects?focus=${fx.reqID}`, { waitUntil: 'networkidle0' });
  const rowState = () => page.$eval(`#diag-${fx.reqID}`, (e) => {
    const r = e.getBoundingClientRect();
    return { focus: e.classList.contains('row-focus'), visible: r.top >= 0 && r.bottom <= window.innerHeight };
  });
  assert.deepEqual(await rowState(), { focus: true, visible: true });
  assert.ok(await page.$eval('body', (b) => window.scrollY > 0 && b.scrollHeight > window.innerHeight));
  await screens.shot(page, 'focus', 'the request row named by ?focus= scrolled into view', { fullPage: false });
  // The table's own refresh does not mark it; the page script does again
  // once the swap settles (until then htmx leaves the old row's class on
  // the new one).
  await page.$eval(`#diag-${fx.reqID}`, (e) => { e.__before = true; });
  await page.waitForFunction((id) => {
    const row = document.getElementById(`diag-${id}`);
    return row && !row.__before;
  }, { timeout: 20000 }, fx.reqID);
  await settled(page);
  assert.equal((await rowState()).focus, true);
  await screens.shot(page, 'focus-refreshed', 'still marked after the 10 s refresh', { fullPage: false });

  await page.goto(`${fx.coord.base}/ui/disconnects?device=${fx.alpha.id}&page=1`, { waitUntil: 'networkidle0' });
  assert.match(await page.$eval('.pager-text', (e) => e.textContent), /^第 2 \/ 共 3 页$/);
  const victim = await page.$eval('#disc tbody tr[data-ep-id]', (e) => e.dataset.epId);
  await clickSwapped(page, '#disc tbody tr[data-ep-id] [data-disc-delete]');  // the block refreshes every 10 s
  await page.waitForSelector('#confirm-dialog[open]');
  assert.equal(await page.$eval('#confirm-dialog .dlg-title', (e) => e.textContent), '删除断连记录');
  await screens.shot(page, 'delete-confirm', 'the confirmation of a delete on page 2', { fullPage: false });
  const answer = page.waitForResponse((r) => r.url().includes('/delete'));
  await page.click('#confirm-dialog [data-dlg-ok]');
  assert.equal((await answer).status(), 200);
  await page.waitForFunction((id) => !document.querySelector(`tr[data-ep-id="${id}"]`), {}, victim);
  assert.match(await page.$eval('.pager-text', (e) => e.textContent), /^第 2 \/ 共 3 页$/);
  assert.equal(await page.$eval('select[name=device]', (e) => e.value), fx.alpha.id);
  assert.equal(fx.coord.sql(`SELECT count(*) FROM disconnect_episodes WHERE id = ${q(victim)}`).trim(), '0');
  await screens.shot(page, 'deleted-page2', 'page 2 of the device filter after the delete');
  assert.deepEqual(w.problems(), []);
});
