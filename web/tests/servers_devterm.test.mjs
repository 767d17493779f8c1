// The device-terminal card of the servers page in Chromium against the real
// coord: the card loads into its placeholder, the switch goes to pilot with
// a pilot list typed with mixed separators, a relay registered by hand shows
// its join token once (only its hash is stored) and a reload shows none,
// the loose fields a browser would never send are refused with the card's
// own texts, a reported relay host of the owner, switched on, brings up
// the enable dialog in the card, and a relay the owner's host runs by hand
// is adopted in place through its sheet, which posts back the generations
// it was rendered with.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { test } from 'node:test';
import { consoleFixture, post, q } from './console_fixture.mjs';
import { clickSwapped, Screens, settled } from './harness.mjs';

const fx = consoleFixture();
const screens = new Screens('servers-devterm');
const card = '#srv-devterm';

async function confirmDialog(page) {
  await page.waitForSelector('dialog[open]');
  await page.click('dialog[open] [data-dlg-ok]');
}

test('the card: switch, pilot list, one-time join token, strict fields', async () => {
  const refused = (r) => r.status() === 400;
  const { page, w } = await fx.signInOwner(refused);
  await page.goto(`${fx.coord.base}/ui/admin/servers`, { waitUntil: 'load' });
  await page.waitForSelector(`section${card}[data-devterm-mode="off"]`);
  // The card is swapped into its placeholder and each write swaps it again;
  // htmx binds its forms when the swap settles (a form clicked before
  // would submit natively).
  await settled(page);
  assert.match(await page.$eval(card, (e) => e.textContent), /⌨ 设备终端/);
  await screens.shot(page, 'card', 'the card loaded into its placeholder, switch off');

  // Pilot with four accounts typed with a comma and blank, a line feed and two commas.
  await page.click(`${card} input[name="mode"][value="pilot"]`);
  await page.$eval(`${card} textarea[name="pilot_accounts"]`, (e) => { e.value = 'a, b\nc,,d'; });
  await page.click(`${card} .srv-devterm-mode button[type="submit"]`);
  await confirmDialog(page);
  await page.waitForSelector(`${card}[data-devterm-mode="pilot"]`);
  await settled(page);
  assert.equal(await page.$eval(`${card} .srv-devterm-flash`, (e) => e.textContent), '设备终端开关已更新');
  assert.equal(await page.$eval(`${card} textarea[name="pilot_accounts"]`, (e) => e.value), 'a\nb\nc\nd');
  const pilot = JSON.parse(fx.coord.sql("SELECT value FROM coord_settings WHERE key = 'devterm_pilot'").trim());
  assert.deepEqual(pilot.accounts, ['a', 'b', 'c', 'd']);
  await screens.shot(page, 'pilot', 'pilot mode with the four pilot accounts, the owner switch shown');
  assert.ok(await page.$(`${card} .srv-devterm-owner`), 'the owner switch appears once the mode is not off');

  // A relay registered by hand: the token once, in the answer that issued it.
  await page.click(`${card} details.srv-devterm-manual summary`);
  await page.type(`${card} .srv-devterm-save input[name="relay_id"]`, 'r9');
  await page.type(`${card} .srv-devterm-save input[name="name"]`, 'Relay nine');
  await page.type(`${card} .srv-devterm-save input[name="entry_origin"]`, 'https://term.example.com');
  await page.click(`${card} .srv-devterm-save button[type="submit"]`);
  await page.waitForSelector('#srv-devterm-token');
  const token = (await page.$eval('#srv-devterm-token', (e) => e.textContent)).trim();
  const hash = fx.coord.sql("SELECT token_hash FROM devterm_relay_join_tokens WHERE relay_id = 'r9'").trim();
  assert.equal(hash, crypto.createHash('sha256').update(token).digest('hex'));
  assert.equal(await page.$eval(`${card} tr[data-relay="r9"]`, (e) => e.dataset.state), 'pending');
  await screens.shot(page, 'join-token', 'relay r9 registered, its join token shown this once');

  await page.reload({ waitUntil: 'load' });
  await page.waitForSelector(`${card}[data-devterm-mode="pilot"] tr[data-relay="r9"]`);
  assert.equal(await page.$('#srv-devterm-token'), null);
  assert.ok(!(await page.content()).includes(token));

  // Fields a browser form never sends, refused before any service call.
  const cases = [
    ['/ui/admin/servers/devterm-mode', { mode: '' }, 'mode 必须显式为 off / pilot / on'],
    ['/ui/admin/servers/devterm-mode', { mode: 'bogus' }, '开关值或试点名单不合法'],
    ['/ui/admin/servers/devterm-idle-reclaim', { sec: '+600' }, 'sec 必须是整数秒(600 – 2592000)'],
    ['/ui/admin/servers/devterm-idle-reclaim', { sec: '-5' }, '空闲回收必须在 600 到 2592000 秒之间'],
    ['/ui/admin/servers/devterm-owner-self', { grant: 'true' }, 'grant 必须显式为 "1" 或 "0"(这是授权开关:缺字段不等于撤销)'],
    ['/ui/admin/servers/devterm-key-rotate', { step: 'emergency' }, 'step 必须是 add_verify / promote / retire(紧急吊销走单独的按钮)'],
    ['/ui/admin/servers/devterm-key-revoke', {}, '紧急吊销要在确认框里输入 revoke'],
  ];
  for (const [url, fields, want] of cases) {
    const r = await post(page, url, fields);
    assert.equal(r.status, 400, url);
    assert.equal(r.text, `${want}\n`, url);
  }
  assert.equal(fx.coord.sql("SELECT value FROM coord_settings WHERE key = 'devterm_mode'").trim(), 'pilot');
  assert.deepEqual(w.problems(), []);
  await page.close();
});

test('a reported relay host switched on asks for the enable confirmation', async () => {
  const owner = fx.coord.sql(`SELECT id FROM accounts WHERE email = ${q(fx.coord.adminEmail)}`).trim();
  fx.coord.sql("INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES " +
    `('h1', ${q(owner)}, 'edge-1', 'linux', 'pk-h1', '100.64.9.1', '2026-01-01T00:00:00Z');` +
    "INSERT INTO devterm_relay_hosts (device_id, desired, generation, phase, facts_json, reported_at, created_at, " +
    "updated_at) VALUES ('h1', 'off', 2, 'idle', '{\"arch\":\"amd64\",\"entryCandidates\":[\"https://gw.example.com\"]}', " +
    "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  const { page, w } = await fx.signInOwner();
  await page.goto(`${fx.coord.base}/ui/admin/servers`, { waitUntil: 'load' });
  const row = '#srv-devterm-hosts tr[data-host="h1"]';
  await page.waitForSelector(row);
  await settled(page);
  assert.equal(await page.$eval(row, (e) => e.dataset.desired), 'off');
  await screens.shot(page, 'relay-host', 'a reported relay host of the owner, switched off');
  const enable = `${row} button[type="submit"]`;
  if (await page.$eval(enable, (b) => b.disabled)) {
    // Not enabled for this host: the reason is the button's title.
    assert.ok((await page.$eval(enable, (b) => b.title)).length > 0);
  } else {
    await page.click(enable);
    await page.waitForSelector('#srv-devterm-confirm[data-confirm-host="h1"]');
    await settled(page);
    assert.equal(await page.$eval('#srv-devterm-confirm input[name="generation"]', (e) => e.value), '2');
    await screens.shot(page, 'relay-host-confirm', 'the enable confirmation in place of the switch');
    await page.click('#srv-devterm-confirm button[hx-get]');
    await page.waitForFunction(() => !document.getElementById('srv-devterm-confirm') &&
      document.querySelector('#srv-devterm-hosts tr[data-host="h1"]'));
  }
  assert.deepEqual(w.problems(), []);
  await page.close();
});

// A relay the owner's host h3 runs by hand, enrolled with a token whose
// hash the host reports, and the host's report of a minute ago.
function seedManualRelayHost(owner) {
  const at = new Date().toISOString().replace(/\.(\d{3})Z$/, '.$1000000Z');
  const facts = {
    arch: 'amd64',
    entryCandidates: ['https://m1.example.com'],
    adopt: {
      relayId: 'm1', virtualIP: '100.64.0.50', tokenHash: 'c'.repeat(64),
      unit: { name: 'relay_unit', class: 'equivalent' }, execProgram: 'opt_termgw',
      rendered: { relay_unit: 'b'.repeat(64), relay_env: 'b'.repeat(64) }, caps: ['facts', 'adopt', 'apply'],
    },
  };
  fx.coord.sql("INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES " +
    `('h3', ${q(owner)}, 'edge-3', 'linux', 'pk-h3', '100.64.9.3', '2026-01-01T00:00:00Z');` +
    "INSERT INTO devterm_relays (relay_id, name, entry_origin, is_default, state, virtual_ip, static_endpoint, " +
    "home_region_id, cert_serial, created_at, updated_at, last_seen_at) VALUES ('m1', 'Relay one', " +
    `'https://m1.example.com', 0, 'active', '100.64.0.50', '203.0.113.5:443', 'hk', 'ab', ${q(at)}, ${q(at)}, ${q(at)});` +
    "INSERT INTO devterm_relay_join_tokens (token_hash, relay_id, expires_at, used_at) VALUES " +
    `(${q('c'.repeat(64))}, 'm1', ${q(at)}, ${q(at)});` +
    "INSERT INTO devterm_relay_hosts (device_id, desired, generation, phase, facts_json, reported_at, created_at, " +
    `updated_at) VALUES ('h3', 'off', 5, 'manual', ${q(JSON.stringify(facts))}, ${q(at)}, ${q(at)}, ${q(at)})`);
}

test('a manual relay adopted in place through its sheet', async () => {
  const owner = fx.coord.sql(`SELECT id FROM accounts WHERE email = ${q(fx.coord.adminEmail)}`).trim();
  seedManualRelayHost(owner);
  const { page, w } = await fx.signInOwner((r) => r.status() === 400);
  await page.goto(`${fx.coord.base}/ui/admin/servers`, { waitUntil: 'load' });
  const row = '#srv-devterm-hosts tr[data-host="h3"]';
  await page.waitForSelector(`${row} form[data-adopt-action="adopt"]`);
  assert.equal(await page.$eval(`${row} [data-adopt]`, (e) => e.dataset.adopt), 'adoptable');
  await screens.shot(page, 'adopt-row', 'a manual relay on h3, offered for adoption in place');

  await clickSwapped(page, `${row} form[data-adopt-action="adopt"] button[type="submit"]`);
  const sheet = '#srv-devterm-adopt-confirm[data-adopt-confirm="h3"]';
  await page.waitForSelector(sheet);
  const hidden = await page.$$eval(`${sheet} input[type="hidden"]`,
    (els) => Object.fromEntries(els.filter((e) => e.name !== 'csrf_token').map((e) => [e.name, e.value])));
  assert.deepEqual(hidden, { device_id: 'h3', action: 'confirm_adopt', generation: '5', desired: 'off', adopt_gen: '0' });
  assert.match(await page.$eval(`${sheet} h3`, (e) => e.textContent), /^原位接管 edge-3 的手工中转 m1 —— 先确认这几点$/);
  assert.equal(fx.coord.sql("SELECT adopt_state FROM devterm_relay_hosts WHERE device_id = 'h3'").trim(), '');
  await screens.shot(page, 'adopt-sheet', 'the adoption sheet: what stays, what is done, what is not');

  await clickSwapped(page, `${sheet} button[type="submit"]`);
  await page.waitForFunction(() => !document.getElementById('srv-devterm-adopt-confirm') &&
    document.querySelector('#srv-devterm .srv-devterm-flash'));
  assert.equal(await page.$eval('#srv-devterm .srv-devterm-flash', (e) => e.textContent),
    '已接管:宿主对账器约 2 分钟内预置托管件(不重启;单元与环境文件的换渲染记「待应用」)');
  assert.equal(fx.coord.sql("SELECT adopt_state FROM devterm_relay_hosts WHERE device_id = 'h3'").trim(), 'adopted');
  assert.equal(await page.$(`${row} form[hx-post$="/set"]`), null,
    'an adopted relay offers no switch');
  await screens.shot(page, 'adopted', 'adopted: the row offers only the adoption actions');

  // The adoption actions a browser never sends, refused before the service.
  for (const [fields, want] of [
    [{ device_id: 'h3', action: 'ADOPT' }, 'action 必须是 adopt / readopt / confirm_adopt / confirm_readopt / release / apply / reapply / confirm_apply / confirm_reapply'],
    [{ device_id: 'h3', action: 'release' }, 'adopt_gen 必须是整数(页面渲染时的接管代号);请刷新再试'],
  ]) {
    const r = await post(page, '/ui/admin/servers/devterm-relay-hosts/adopt', fields);
    assert.equal(r.status, 400, fields.action);
    assert.equal(r.text, `${want}\n`, fields.action);
  }
  assert.equal(fx.coord.sql("SELECT adopt_state FROM devterm_relay_hosts WHERE device_id = 'h3'").trim(), 'adopted');
  assert.deepEqual(w.problems(), []);
  await page.close();
});
