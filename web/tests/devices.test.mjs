// The devices page in Chromium against the real coord: four devices a
// member enrolled with the scripted agent (laptop-a online with a hostile
// note, box-b online exit candidate, cam-c online suspended, desk-d
// offline) seen by the owner with that account selected: count line and
// chips, the note as text, the debounced search, chips, the drawer, the row
// menu, the bulk bar, the narrow-screen cards and their layouts; the read
// routes' answers to a member; and the upgrade column.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { consoleFixture, q } from './console_fixture.mjs';
import { ScriptedAgent, Screens, clickSwapped } from './harness.mjs';

const HOSTILE = '"><img src=x onerror=window.__pwned=1>';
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
const devs = {};
let ownerBox;
const fx = consoleFixture({ extraArgs: ['--release-dir', releaseDir] }, { setup: enrolFour });
const screens = new Screens('devices');

async function enrolFour(fx) {
  fx.grant(fx.member.id, 'authkey.create@self');
  const agent = new ScriptedAgent(fx.coord.base, fx.member.token);
  for (const h of ['laptop-a', 'box-b', 'cam-c', 'desk-d']) devs[h] = await agent.enrol(h);
  ownerBox = await new ScriptedAgent(fx.coord.base, fx.owner.token).enrol('owner-box');
  // Seen an hour ahead: online for the whole suite, whatever its pace.
  const seen = new Date(Date.now() + 3600e3).toISOString();
  const now = new Date().toISOString();
  const online = ['laptop-a', 'box-b', 'cam-c'].map((h) => q(devs[h].id)).join(', ');
  fx.coord.sql(`UPDATE devices SET last_seen_at = ${q(seen)} WHERE id IN (${online});` +
    `UPDATE devices SET version = 'v1.44.0' WHERE account_id = ${q(fx.member.id)};` +
    `UPDATE devices SET is_exit_node_candidate = 1 WHERE id = ${q(devs['box-b'].id)};` +
    `UPDATE devices SET note = ${q(HOSTILE)} WHERE id = ${q(devs['laptop-a'].id)};` +
    `INSERT INTO device_status VALUES (${q(devs['cam-c'].id)}, 1, ${q(now)}, 'owner@example.test');`);
}
after(() => fs.rmSync(releaseDir, { recursive: true, force: true }));

// One session each for the owner and the member, shared by the tests (the
// login limiter counts every sign-in from loopback); each test checks the
// problems its own steps added and starts at the wide viewport.
let ownerSession, memberSession;
async function session(who) {
  if (who === 'owner') ownerSession ??= await fx.signInOwner();
  else memberSession ??= await fx.signInMember((r) => r.status() === 404 && r.url().endsWith('/panel'));
  const s = who === 'owner' ? ownerSession : memberSession;
  await s.page.setViewport({ width: 1280, height: 860 });
  const mark = s.w.problems().length;
  return { page: s.page, newProblems: () => s.w.problems().slice(mark) };
}

const rowNames = (page) => page.$$eval('#devices-table tr[data-dev-id] .name', (els) => els.map((e) => e.textContent));
const chipTexts = (page) => page.$$eval('#devices-chips .chip', (els) => els.map((e) => e.textContent));
const countLine = (page) => page.$eval('#devices-count', (e) => e.textContent);
const ALL_CHIPS = ['全部 4', '在线 3', '离线 1', '出口候选 1', '已拉黑 1'];

// Counts the table refreshes the page sends.
function tableRequests(page) {
  const seen = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/ui/devices/table') seen.push(r.url()); });
  return seen;
}
const settled = (page) => page.evaluate(() => new Promise((resolve) => {
  document.body.addEventListener('htmx:afterSettle', () => resolve(), { once: true });
}));

test('the owner walks a member\'s four devices', async () => {
  const { page, newProblems } = await session('owner');
  const sent = tableRequests(page);
  await page.goto(`${fx.coord.base}/ui/devices?account=${fx.member.id}`, { waitUntil: 'networkidle0' });
  assert.equal(await countLine(page), '4 台 · 3 在线 · 1 离线');
  assert.deepEqual(await chipTexts(page), ALL_CHIPS);
  assert.deepEqual(await rowNames(page), [HOSTILE, 'box-b', 'cam-c', 'desk-d']);
  assert.equal(await page.evaluate(() => typeof window.__pwned), 'undefined');
  assert.equal(await page.$$eval('img', (els) => els.length), 0);
  await screens.shot(page, 'u6-table', 'four devices, the hostile note as text');

  // One refresh after the typing stops (none for "l" or "la"; a poll tick
  // of a slow machine may come too); the chips keep their numbers.
  sent.length = 0;
  await page.type('input[name=q]', 'lap', { delay: 40 });
  await page.waitForFunction(() => document.querySelectorAll('#devices-table tr[data-dev-id]').length === 1);
  assert.deepEqual(await rowNames(page), [HOSTILE]);
  const typed = sent.map((u) => new URL(u).searchParams.get('q'));
  assert.deepEqual(typed.filter((v) => v !== ''), ['lap'], typed.join(' '));
  assert.equal(await countLine(page), '1 台 · 1 在线 · 0 离线');
  assert.deepEqual(await chipTexts(page), ALL_CHIPS);
  await screens.shot(page, 'u6-search-lap', 'typing "lap": only laptop-a, the chips unchanged');
  await page.$eval('input[name=q]', (e) => { e.value = ''; e.dispatchEvent(new Event('input', { bubbles: true })); });
  await page.waitForFunction(() => document.querySelectorAll('#devices-table tr[data-dev-id]').length === 4);

  // A chip filters and is highlighted.
  await page.click('.chip[data-filter=online]');
  await page.waitForFunction(() => document.querySelectorAll('#devices-table tr[data-dev-id]').length === 3);
  assert.equal(await page.$eval('.chip.on', (e) => e.getAttribute('data-filter')), 'online');
  assert.equal(await page.$eval('input[name=filter]', (e) => e.value), 'online');
  await page.click('.chip[data-filter=all]');
  await page.waitForFunction(() => document.querySelectorAll('#devices-table tr[data-dev-id]').length === 4);

  // A row click opens the drawer with the device's address; Esc closes it.
  // Clicks into the list go through clickSwapped: the 10 s poll swaps it.
  const laptop = devs['laptop-a'];
  await clickSwapped(page, `tr[data-dev-id="${laptop.id}"] td.col-state`);
  await page.waitForSelector('#device-drawer:not([hidden]) .panel');
  assert.equal(await page.$eval('#device-drawer', (e) => e.getAttribute('aria-label')), '设备详情');
  const info = await page.$eval('#device-drawer .info', (e) => e.textContent);
  assert.ok(info.includes(laptop.virtualIP), info);
  assert.equal(await page.$eval('#device-drawer h2', (e) => e.textContent), HOSTILE);
  assert.equal(await page.evaluate(() => window.v2Busy), true);
  await screens.shot(page, 'u6-drawer', 'the drawer of laptop-a');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#device-drawer[hidden]');
  assert.equal(await page.evaluate(() => window.v2Busy), false);

  // The row menu: the row's inert menu cloned into the popover.
  const box = devs['box-b'];
  await clickSwapped(page, `tr[data-dev-id="${box.id}"] [data-rowmenu]`);
  await page.waitForSelector('#rowmenu-pop:not([hidden]) .menu-item');
  assert.deepEqual(await page.$$eval('#rowmenu-pop .menu-item', (els) => els.map((e) => e.textContent)),
    ['取消出口候选', '长效登录', '踢下线', '拉黑', '删除(可恢复)', '彻底删除']);
  await screens.shot(page, 'u6-row-menu', 'box-b\'s menu');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#rowmenu-pop[hidden]');

  // Ticks show the bulk bar; clearing hides it; the select-all box ticks every row.
  await clickSwapped(page, `tr[data-dev-id="${box.id}"] input.dev-tick`);
  await clickSwapped(page, `tr[data-dev-id="${devs['desk-d'].id}"] input.dev-tick`);
  await page.waitForSelector('#bulkbar:not([hidden])');
  assert.equal(await page.$eval('#bulkbar [data-bulk-count]', (e) => e.textContent), '2');
  await screens.shot(page, 'u6-bulkbar', 'two ticked');
  await page.click('#bulkbar [data-bulk-clear]');
  await page.waitForSelector('#bulkbar[hidden]');
  await clickSwapped(page, 'input.dev-tick-all');
  assert.equal(await page.$eval('#bulkbar [data-bulk-count]', (e) => e.textContent), '4');
  // A refresh keeps the ticks of the rows still shown.
  const refreshed = settled(page);
  await page.evaluate(() => htmx.trigger('#dev-controls', 'refresh-list'));
  await refreshed;
  assert.equal(await page.$$eval('#devices-table tr input.dev-tick:checked', (els) => els.length), 4);
  await page.click('#bulkbar [data-bulk-clear]');

  // Narrow screens: cards; the layout choice is kept.
  await page.setViewport({ width: 390, height: 844 });
  // Looked up and read in one step: the 10 s poll may swap the list in between.
  const display = (sel) => page.evaluate((s) => getComputedStyle(document.querySelector(s)).display, sel);
  assert.equal(await display('.dev-table'), 'none');
  assert.equal(await display('.dev-cards'), 'block');
  assert.deepEqual(await page.$$eval('.dev-card .name', (els) => els.map((e) => e.textContent)),
    [HOSTILE, 'box-b', 'cam-c', 'desk-d']);
  await screens.shot(page, 'u6-cards-390', 'cards at 390 px');
  await page.click('[data-dev-layout=grouped]');
  assert.equal(await page.evaluate(() => localStorage.getItem('v2DevLayout')), 'grouped');
  await page.reload({ waitUntil: 'networkidle0' });
  assert.equal(await page.$eval('#dev-list', (e) => e.getAttribute('data-layout')), 'grouped');
  assert.deepEqual(await page.$$eval('.dev-group-head', (els) => els.filter((e) => getComputedStyle(e).display !== 'none')
    .map((e) => e.textContent)), ['在线 · 3', '离线 · 1']);
  await screens.shot(page, 'u6-cards-grouped-390', 'the grouped layout after a reload');
  assert.deepEqual(newProblems(), []);
});

// A read from the page itself: status, body and the rows of an HTML answer.
const read = (page, url) => page.evaluate(async (url) => {
  const r = await fetch(url);
  const text = await r.text();
  const doc = new DOMParser().parseFromString(text, 'text/html');
  return { status: r.status, text, rows: doc.querySelectorAll('tr[data-dev-id]').length };
}, url);

test('the read routes: an unknown filter, an invisible device, the fleet\'s panel', async () => {
  const { page, newProblems } = await session('member');
  await page.goto(`${fx.coord.base}/ui/devices`, { waitUntil: 'networkidle0' });
  assert.equal((await read(page, '/ui/devices/table?filter=Online')).rows, 4);
  const hidden = await read(page, `/ui/v2/devices/${ownerBox.id}/panel`);
  assert.deepEqual([hidden.status, hidden.text], [404, '404 page not found\n']);
  assert.deepEqual(newProblems(), []);

  const o = await session('owner');
  await o.page.goto(`${fx.coord.base}/ui/devices?account=${fx.member.id}`, { waitUntil: 'networkidle0' });
  const panel = await read(o.page, `/ui/v2/devices/${ownerBox.id}/panel`);
  assert.equal(panel.status, 200);
  assert.ok(panel.text.includes('owner-box'));
  assert.deepEqual(o.newProblems(), []);
});

test('the upgrade column: the queue position and the one-click button', async () => {
  const t0 = Date.now() - 3600e3;
  const at = (ms) => q(new Date(ms).toISOString());
  // Rows the orchestrator's 15 s passes leave as they are: box-b's upgrade
  // runs from its baseline (the version it still shows) with its
  // confirmation deadline an hour ahead, so the queue behind it waits. A
  // running row without a baseline would be judged landed on the old
  // version, end failed and pause the fleet, and the pause cancel the queue.
  const row = (dev, lifecycle, created) => `INSERT INTO command_status (request_id, account_id, device_id, action, ` +
    `lifecycle, target, baseline, confirm_deadline, created_at, updated_at) VALUES (${q('req-' + dev.id)}, ` +
    `${q(fx.member.id)}, ${q(dev.id)}, 'trigger_upgrade', ${q(lifecycle)}, ${q(LATEST)}, ` +
    `${lifecycle === 'running' ? "'v1.44.0'" : "''"}, ${lifecycle === 'running' ? at(Date.now() + 3600e3) : 'NULL'}, ` +
    `${at(created)}, ${at(Date.now() - 60e3)});`;
  fx.coord.sql(row(devs['box-b'], 'running', t0) + row(devs['cam-c'], 'queued', t0 + 1000) +
    row(devs['desk-d'], 'queued', t0 + 2000));

  const o = await session('owner');
  await o.page.goto(`${fx.coord.base}/ui/devices?account=${fx.member.id}`, { waitUntil: 'networkidle0' });
  const badge = (id) => o.page.$eval(`tr[data-dev-id="${id}"] .col-ver .badge`, (e) => e.textContent);
  assert.equal(await badge(devs['desk-d'].id), '排队中(前面还有 2 台)');
  assert.equal(await badge(devs['cam-c'].id), '排队中(前面还有 1 台)');
  // laptop-a: online, older than the release, nothing queued.
  assert.equal(await o.page.$eval(`tr[data-dev-id="${devs['laptop-a'].id}"] .upgrade-btn`, (e) => e.textContent), '可升级');
  await screens.shot(o.page, 'u6-upgrade', 'the queue positions and the owner\'s one-click button');
  assert.deepEqual(o.newProblems(), []);

  // The member lacks device.control@all: a badge, no button.
  const { page, newProblems } = await session('member');
  await page.goto(`${fx.coord.base}/ui/devices`, { waitUntil: 'networkidle0' });
  const cell = `tr[data-dev-id="${devs['laptop-a'].id}"] .col-ver`;
  assert.equal(await page.$(`${cell} .upgrade-btn`), null);
  assert.deepEqual(await page.$eval(`${cell} .badge`, (e) => [e.textContent, e.title]), ['可升级', `最新 ${LATEST}`]);
  assert.deepEqual(newProblems(), []);
  fx.coord.sql('DELETE FROM command_status');
});
