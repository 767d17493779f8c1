// The terminals page in Chromium against the real coord: the owner's
// device D "web01" at 10.168.0.2 with its slots on the owner's own tmux
// server (a system user of the test's own under the real run directory;
// root and tmux only), the stand-in terminal daemon behind the enter links
// (--terminal-upstream), a registered terminal gateway host nobody listens
// on, and a member to whom D is shared. A click on "开启" opens the enter
// URL in a new tab; the test starts that session meanwhile, and the row
// alone is fetched again until it shows the session.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { consoleFixture, q } from './console_fixture.mjs';
import { freshDB, Screens } from './harness.mjs';

const RUN_DIR = '/run/velta-webterm';
const D = 'dev_termpage_web01';
const E = 'dev_termpage_other';
const canTmux = process.getuid?.() === 0 && spawnSync('tmux', ['-V']).status === 0;

// The stand-in terminal daemon: a page saying what it was asked for.
const daemonSeen = [];
const daemon = http.createServer((req, res) => {
  daemonSeen.push(req.url);
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end('<!doctype html><html lang="en"><meta charset="utf-8"><title>stand-in ttyd</title><h1 id="ttyd">stand-in terminal daemon</h1>');
});
await new Promise((ok) => daemon.listen(0, '127.0.0.1', ok));

// A database with one registered gateway host whose address refuses
// connections, its secret sealed under the coord's server secret.
const secret = crypto.randomBytes(32).toString('hex');
function seal(serverSecret, hostSecret) {
  const key = Buffer.from(crypto.hkdfSync('sha256', serverSecret, '', 'velta termgw host secret v1', 32));
  const nonce = crypto.randomBytes(12);
  const c = crypto.createCipheriv('aes-256-gcm', key, nonce);
  const body = Buffer.concat([c.update(hostSecret), c.final()]);
  return Buffer.concat([Buffer.from([1]), nonce, body, c.getAuthTag()]);
}
const seedDir = fs.mkdtempSync(path.join(os.tmpdir(), 'coord-terminals-'));
const seedDB = path.join(seedDir, 'seed.db');
freshDB(seedDB);
const sealed = seal(secret, 'h1-shared-secret-0123456789abcdef0123').toString('hex');
const put = spawnSync('sqlite3', [seedDB, "INSERT INTO termgw_hosts (host_id, name, url, secret_enc, public_entry, " +
  `created_at, updated_at) VALUES ('h1', '远端宿主 h1', 'http://127.0.0.1:1', X'${sealed}', '', ` +
  "'2026-01-01T00:00:00.000000000Z', '2026-01-01T00:00:00.000000000Z')"], { encoding: 'utf8' });
assert.equal(put.status, 0, put.stderr);

const fx = consoleFixture({ secret, seedDB, extraArgs: ['--terminal-upstream', `127.0.0.1:${daemon.address().port}`] });
const screens = new Screens('terminals');

// The owner's tmux server as the coord's session manager finds it.
const tmux = { user: '', dir: '', madeRun: false, made: false };
function tmuxAs(...args) {
  return spawnSync('runuser', ['-u', tmux.user, '--', 'env', '-i', `TMUX_TMPDIR=${tmux.dir}`, 'tmux', '-L', tmux.user,
    ...args], { encoding: 'utf8' });
}
function startSession(name) {
  const r = tmuxAs('new-session', '-d', '-s', name, 'sleep 600');
  assert.equal(r.status, 0, r.stderr);
}
// kill-server returns once the server has been told; it exits a moment
// later, and a client that reaches it meanwhile fails with "server exited
// unexpectedly". Waits (at most 10 s) until nothing answers on its socket.
function killServer() {
  tmuxAs('kill-server');
  for (let i = 0; i < 200; i++) {
    const r = tmuxAs('list-sessions');
    if (r.status !== 0 && !/server exited unexpectedly/.test(r.stderr)) return;
    spawnSync('sleep', ['0.05']);
  }
  assert.fail('the tmux server did not exit');
}
after(() => {
  if (tmux.made) {
    tmuxAs('kill-server');
    fs.rmSync(tmux.dir, { recursive: true, force: true });
    spawnSync('userdel', [tmux.user]);
  }
  if (tmux.madeRun) fs.rmSync(RUN_DIR, { recursive: true, force: true });
  daemon.close();
  fs.rmSync(seedDir, { recursive: true, force: true });
});

let ownerID = '';
function setUp() {
  if (ownerID) return;
  ownerID = fx.coord.sql(`SELECT id FROM accounts WHERE email = ${q(fx.coord.adminEmail)}`).trim();
  fx.coord.sql('INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES ' +
    `(${q(D)}, ${q(ownerID)}, 'web01', 'linux', 'pk-termpage-d', '10.168.0.2', '2026-01-01T00:00:00Z'), ` +
    `(${q(E)}, ${q(ownerID)}, 'other', 'linux', 'pk-termpage-e', '10.168.0.3', '2026-01-01T00:00:01Z')`);
  if (!canTmux) return;
  tmux.user = 'wt_' + ownerID.replace(/[^a-z0-9]/g, '').slice(0, 20);
  tmux.dir = path.join(RUN_DIR, tmux.user);
  tmux.madeRun = !fs.existsSync(RUN_DIR);
  fs.mkdirSync(RUN_DIR, { recursive: true });
  const add = spawnSync('useradd', ['-r', '-M', '-s', '/bin/sh', tmux.user], { encoding: 'utf8' });
  assert.equal(add.status, 0, add.stderr);
  tmux.made = true;
  fs.mkdirSync(tmux.dir);
  const ids = spawnSync('id', ['-u', tmux.user], { encoding: 'utf8' }).stdout.trim();
  const gid = spawnSync('id', ['-g', tmux.user], { encoding: 'utf8' }).stdout.trim();
  fs.chownSync(tmux.dir, Number(ids), Number(gid));
  fs.chmodSync(tmux.dir, 0o700);
}

const rowSel = `#term-row-${D}`;
const slots = (page) => page.$$eval(`${rowSel} .term-slot`, (ls) => ls.map((l) => ({
  slot: l.dataset.slot,
  label: l.querySelector('.term-slot-label').textContent,
  dot: l.querySelector('.term-dot').textContent,
  title: l.querySelector('.term-dot').title,
  link: l.querySelector('a.term-enter').textContent,
  href: l.querySelector('a.term-enter').getAttribute('href'),
  target: l.querySelector('a.term-enter').target,
})));
const countText = (page) => page.$eval(rowSel, (r) => r.querySelector('.term-count')?.textContent ?? '');

async function cookies(email, password) {
  const r = await fetch(`${fx.coord.base}/ui/login`, { method: 'POST', redirect: 'manual',
    body: new URLSearchParams({ email, password }) });
  assert.equal(r.status, 302);
  return r.headers.getSetCookie().map((c) => c.split(';')[0]).join('; ');
}

test('the owner sees its group open and D with one slot to open', { skip: !canTmux && 'needs root and tmux' }, async () => {
  setUp();
  const { page, w } = await fx.signInOwner();
  const r = await page.goto(`${fx.coord.base}/ui/admin/terminals`, { waitUntil: 'load' });
  assert.equal(r.status(), 200);
  assert.equal(await page.$eval('.toolbar h1', (e) => e.textContent), '服务器终端');
  const group = `#acct-grp-${ownerID}`;
  assert.equal(await page.$eval(group, (g) => g.open), true);
  assert.equal(await page.$eval(`${group} > summary .term-group-title`, (e) => e.textContent),
    `账号: ${fx.coord.adminEmail}`);
  assert.deepEqual(await slots(page), [{ slot: '1', label: '#1', dot: '✕', title: '未开启', link: '开启',
    href: `/ui/admin/terminal/d-${D}/?arg=vip010168000002&titleFixed=0.2%231.web01`, target: '_blank' }]);
  await screens.shot(page, 'page', 'the owner\'s card open, D with slot #1 to open');

  // A session in slot 3 and a note on slot 5: slots 5, 3, 1.
  startSession('web-vip010168000002x3');
  fx.coord.sql('INSERT INTO device_terminal_slot_note (host_id, device_id, viewer_account_id, slot, note, updated_at) ' +
    `VALUES ('coord', ${q(D)}, ${q(ownerID)}, 5, 'build', '2026-01-01T00:00:00Z')`);
  await page.reload({ waitUntil: 'load' });
  const got = await slots(page);
  assert.deepEqual(got.map((s) => [s.slot, s.label, s.link]), [['5', 'build', '开启'], ['3', '#3', '进入'], ['1', '#1', '开启']]);
  assert.equal(await countText(page), '1 个终端');
  assert.equal(await page.$$eval(`${rowSel} form.term-kill-form input[name="name"]`, (is) => is.map((i) => i.value)).then((v) => v.join()),
    'web-vip010168000002x3');
  await screens.shot(page, 'slots', 'the noted slot 5, the live slot 3, the free slot 1; the kill form on slot 3');

  // The account filter swaps the body in place.
  await page.select('select[name="account"]', ownerID);
  await page.waitForSelector('.term-scope');
  assert.equal(await page.$('#terminals-global'), null);
  await page.select('select[name="account"]', 'all');
  await page.waitForSelector('#terminals-global');
  assert.deepEqual(w.problems(), []);
  await page.close();
});

test('a click on 开启 opens the enter URL in a new tab and the row follows', { skip: !canTmux && 'needs root and tmux' }, async () => {
  setUp();
  killServer();
  fx.coord.sql(`DELETE FROM device_terminal_slot_note WHERE device_id = ${q(D)}`);
  const { page, w } = await fx.signInOwner();
  await page.goto(`${fx.coord.base}/ui/admin/terminals`, { waitUntil: 'load' });
  assert.equal(await countText(page), '无终端');
  await page.evaluate(() => { window.__sameDocument = true; });
  const tab = new Promise((ok) => page.browserContext().once('targetcreated', ok));
  const before = daemonSeen.length;
  await page.click(`${rowSel} a.term-enter`);
  startSession('web-vip010168000002');  // what the daemon does when the tab connects
  const target = await tab;
  const opened = await target.page();
  await opened.waitForSelector('#ttyd');
  assert.equal(new URL(opened.url()).pathname + new URL(opened.url()).search,
    `/ui/admin/terminal/d-${D}/?arg=vip010168000002&titleFixed=0.2%231.web01`);
  assert.equal(daemonSeen.length, before + 1);
  assert.equal(daemonSeen.at(-1), `/ui/admin/terminal/?arg=${ownerID}&arg=vip010168000002&titleFixed=0.2%231.web01`);
  await screens.shot(opened, 'enter-tab', 'the enter URL in its new tab: the stand-in daemon through the proxy');
  await page.bringToFront();
  // The page fetches the row 2.5 s after the click (sooner when it is shown
  // again); a loaded box may take a while to answer it.
  await page.waitForFunction((sel) => {
    const row = document.querySelector(sel);
    return row && row.querySelector('.term-count')?.textContent === '1 个终端' &&
      row.querySelector('.term-slot[data-slot="1"] a.term-enter').textContent === '进入';
  }, { timeout: 20000 }, rowSel);
  assert.equal(await page.evaluate(() => window.__sameDocument), true, 'the page was not reloaded');
  await screens.shot(page, 'row-refreshed', 'the row fetched again: slot 1 entered, "1 个终端"');
  assert.deepEqual(w.problems(), []);
  await opened.close();
  await page.close();
});

test('the return hop, a member\'s own group and the shared-in group', { skip: !canTmux && 'needs root and tmux' }, async () => {
  setUp();
  const owner = await cookies(fx.coord.adminEmail, fx.owner.password);
  const hop = await fetch(`${fx.coord.base}/ui/admin/terminals?wtret=vip010168000002&wtc_titleFixed=x`,
    { headers: { Cookie: owner }, redirect: 'manual' });
  assert.equal(hop.status, 302);
  assert.equal(hop.headers.get('location'), `/ui/admin/terminal/d-${D}/?arg=vip010168000002&titleFixed=x`);
  const fresh = Math.floor(Date.now() / 1000) - 30;
  const stay = await fetch(`${fx.coord.base}/ui/admin/terminals?wtret=vip010168000002&wtc_titleFixed=x&wtts=${fresh}`,
    { headers: { Cookie: owner }, redirect: 'manual' });
  assert.equal(stay.status, 200);

  fx.grant(fx.member.id, 'terminal.use@self');
  fx.coord.sql('INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, owner_device_id, status, ' +
    `created_at, updated_at, caps) VALUES ('share-termpage', ${q(ownerID)}, ${q(fx.member.id)}, ${q(D)}, 'accepted', ` +
    "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '[\"share.terminal\"]')");
  const { page, w } = await fx.signInMember((r) => r.status() === 404);
  await page.goto(`${fx.coord.base}/ui/admin/terminals`, { waitUntil: 'load' });
  const body = await page.evaluate(async (id) => (await fetch(`/ui/admin/terminals/body?account=${id}`)).text(), ownerID);
  assert.ok(!body.includes(`acct-grp-${ownerID}`), 'the owner\'s group stays hidden');
  const groups = await page.$$eval('details.term-group', (gs) => gs.map((g) => [g.id, g.open]));
  assert.deepEqual(groups, [[`acct-grp-${fx.member.id}`, true], ['acct-grp-shared-in', true]]);
  assert.equal(await page.$eval('#acct-grp-shared-in > summary .term-group-title', (e) => e.textContent), '共享给我的设备');
  assert.equal(await page.$eval(`${rowSel} .term-shared-from`, (e) => e.textContent), `共享自 ${fx.coord.adminEmail}`);
  assert.equal(await page.$(`${rowSel} select[name="entry_id"]`), null);
  assert.notEqual(await page.$(`${rowSel} select[name="host"]`), null);
  const refused = await page.evaluate(async (id) => {
    const r = await fetch(`/ui/admin/terminals/row?device_id=${id}`);
    return { s: r.status, t: await r.text() };
  }, E);
  assert.deepEqual(refused, { s: 404, t: 'device not found\n' });
  await screens.shot(page, 'member', 'a member: the own card, then 共享给我的设备 with D from the owner');
  assert.deepEqual(w.problems().filter((p) => !p.includes('/ui/admin/terminals/row')), []);
  await page.close();
});

test('D bound to a host nobody answers shows five unknown slots and the group alert', { skip: !canTmux && 'needs root and tmux' }, async () => {
  setUp();
  fx.coord.sql('INSERT OR REPLACE INTO device_terminal_host (device_id, viewer_account_id, host, entry_id) VALUES ' +
    `(${q(D)}, ${q(ownerID)}, 'h1', '')`);
  const { page, w } = await fx.signInOwner();
  await page.goto(`${fx.coord.base}/ui/admin/terminals`, { waitUntil: 'load' });
  const got = await slots(page);
  assert.deepEqual(got.map((s) => [s.slot, s.dot, s.link]), [1, 2, 3, 4, 5].map((n) => [String(n), '?', '进入']));
  assert.equal(await countText(page), '');
  assert.equal(await page.$eval(`#acct-grp-${ownerID} .term-host-err`, (e) => e.textContent),
    '宿主不可达:无法读取该账号在远端终端宿主上的会话状态,下方槽位状态显示为未知');
  assert.equal(await page.$eval(`${rowSel} select[name="host"]`, (s) => s.value), 'h1');
  await screens.shot(page, 'host-down', 'D on the unreachable host h1: five "?" slots to enter, the card\'s alert');
  assert.deepEqual(w.problems(), []);
  fx.coord.sql(`DELETE FROM device_terminal_host WHERE device_id = ${q(D)}`);
  await page.close();
});

// The suite's earlier sign-ins have used up this client's logins for the
// minute: these come from other addresses.
const ownerFrom = (addr) => fx.signIn(fx.coord.base, fx.coord.adminEmail, fx.owner.password, undefined,
  { 'X-Forwarded-For': addr });

test('the pen opens 终端备注; saving closes it, toasts 终端备注已保存 and shows the note', async () => {
  setUp();
  fx.coord.sql(`DELETE FROM device_terminal_slot_note WHERE device_id = ${q(D)}`);
  const { page, w } = await ownerFrom('192.0.2.10');
  await page.goto(`${fx.coord.base}/ui/admin/terminals`, { waitUntil: 'load' });
  const pen = `${rowSel} .term-slot[data-slot="1"] .slot-note-edit`;
  await page.click(pen);
  await page.waitForSelector('#slot-note-dialog[open]');
  assert.equal(await page.$eval('#slot-note-dialog .dlg-title', (e) => e.textContent), '终端备注 web01 · 终端 #1');
  assert.equal(await page.evaluate(() => window.v2Busy), true, 'an open dialog holds the busy gate');
  assert.equal(await page.$eval('#slot-note-err', (e) => e.hidden), true);
  await page.type('#slot-note-input', '构建机');
  await screens.shot(page, 'note-dialog', 'the pen of slot 1 opened 终端备注 with the note typed');
  await page.click('#slot-note-submit');
  await page.waitForFunction(() => !document.querySelector('#slot-note-dialog').open &&
    document.querySelector('#toast')?.textContent === '终端备注已保存');
  await page.waitForFunction((sel) => document.querySelector(`${sel} .term-slot[data-slot="1"] .term-slot-label`)
    ?.textContent === '构建机', {}, rowSel);
  assert.equal(await page.evaluate(() => window.v2Busy), false);
  assert.equal(fx.coord.sql(`SELECT host_id || '|' || note FROM device_terminal_slot_note WHERE device_id = ${q(D)} ` +
    `AND slot = 1 AND viewer_account_id = ${q(ownerID)}`).trim(), 'coord|构建机');
  await screens.shot(page, 'note-saved', 'saved: the dialog closed, the toast 终端备注已保存, slot 1 labelled 构建机');

  // Too long: the dialog stays open with the refusal in its error box.
  await page.click(pen);
  await page.waitForSelector('#slot-note-dialog[open]');
  assert.equal(await page.$eval('#slot-note-input', (e) => e.value), '构建机');
  await page.$eval('#slot-note-input', (e) => { e.value = '长'.repeat(129); });
  await page.click('#slot-note-submit');
  await page.waitForFunction(() => document.querySelector('#slot-note-err')?.textContent === '备注最多 128 字' &&
    !document.querySelector('#slot-note-err').hidden);
  assert.equal(await page.$eval('#slot-note-dialog', (d) => d.open), true);
  assert.equal(await page.$eval('#slot-note-submit', (b) => b.disabled), false);
  await screens.shot(page, 'note-too-long', '129 characters: 备注最多 128 字 inside the open dialog');
  await page.click('#slot-note-cancel');
  await page.waitForFunction(() => !document.querySelector('#slot-note-dialog').open && !window.v2Busy);
  assert.deepEqual(w.problems(), []);
  await page.close();
});

test('the all-web-terminals block lists web-general and the noted slot, and its pen saves too', { skip: !canTmux && 'needs root and tmux' }, async () => {
  setUp();
  killServer();
  startSession('web-general');
  startSession('web-vip010168000002');
  const { page, w } = await ownerFrom('192.0.2.11');
  await page.goto(`${fx.coord.base}/ui/admin/terminals`, { waitUntil: 'load' });
  const block = '#tm-allhost-sess';
  assert.equal(await page.$eval(block, (b) => b.open), true);
  assert.match(await page.$eval(`${block} .allhost-summary`, (e) => e.textContent), /^共 2 · 全局上限 \d+$/);
  // h1 is registered and nobody answers there.
  assert.deepEqual(await page.$$eval(`${block} .allhost-warn`, (ps) => ps.map((p) => p.textContent)),
    ['h1 宿主暂不可达,其会话未列出']);
  const general = `${block} details[data-kind="general"]`;
  assert.deepEqual(await page.$eval(`${general} > summary .term-group-title`,
    (e) => [e.textContent, e.querySelector('svg.icon')?.getAttribute('class')]), [' 通用终端会话', 'icon icon-monitor']);
  assert.deepEqual(await page.$$eval(`${general} .allhost-row code`, (cs) => cs.map((c) => c.textContent)), ['web-general']);
  const acct = `${block} details[data-kind="account"]`;
  assert.equal(await page.$eval(`${acct} > summary .term-group-title`, (e) => e.textContent), `账号: ${fx.coord.adminEmail}`);
  const note = `#allhost-note-coord-${D}-1`;
  assert.equal(await page.$eval(note, (e) => e.textContent), '构建机');
  assert.equal(await page.$eval(`${acct} .allhost-slot a.term-enter`, (a) => a.textContent), '进入');
  await page.$eval(general, (d) => { d.open = true; });
  await screens.shot(page, 'allhost-block', 'the block: web-general under 通用终端会话, slot 1 of web01 with its note, h1 down');

  // The block's own pen: the row and the block's note follow the save.
  await page.click(`${note} .slot-note-edit`);
  await page.waitForSelector('#slot-note-dialog[open]');
  await page.$eval('#slot-note-input', (e) => { e.value = ''; });
  await page.type('#slot-note-input', '发布机');
  await page.click('#slot-note-submit');
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent === '发布机' &&
    !document.querySelector('#slot-note-dialog').open, {}, note);
  assert.equal(await page.$eval(`${rowSel} .term-slot[data-slot="1"] .term-slot-label`, (e) => e.textContent), '发布机');
  await screens.shot(page, 'allhost-note-saved', 'saved from the block: its note and the row\'s label both read 发布机');
  assert.deepEqual(w.problems(), []);
  killServer();
  await page.close();
});

test('the theme editor paints its sample, keeps it across the save and resets to the defaults', async () => {
  setUp();
  const { page, w } = await ownerFrom('192.0.2.12');
  await page.goto(`${fx.coord.base}/ui/admin/terminals`, { waitUntil: 'load' });
  const group = `#acct-grp-${ownerID}`;
  await page.$eval(`${group} details.term-theme`, (d) => { d.open = true; });
  const sample = () => page.$eval(`${group} .term-preview`, (p) => [p.style.background, p.style.color,
    p.querySelector('.term-preview-sel').style.background, p.style.fontSize]);
  // Waits (up to 5 s) for the sample's background; the assertion after it
  // says what was painted when it was not.
  const painted = (bg) => page.waitForFunction((sel, want) =>
    document.querySelector(`${sel} .term-preview`)?.style.background === want,
  { timeout: 5000 }, group, bg).catch(() => {});
  assert.deepEqual(await sample(), ['rgb(43, 43, 43)', 'rgb(210, 210, 210)', 'rgb(77, 77, 77)', '13px']);
  await page.$eval(`${group} input[name="color_background"]`, (i) => {
    i.value = '#102030';
    i.dispatchEvent(new Event('input', { bubbles: true }));
  });
  assert.equal((await sample())[0], 'rgb(16, 32, 48)');
  await page.click(`${group} button[name="op"][value="save"]`);
  await page.waitForFunction((sel) => document.querySelector(`${sel} .term-theme-form .ok`)?.textContent ===
    '终端配色与字体已保存', {}, group);
  // htmx runs a swapped-in group's load handlers (the painting) when it
  // settles, a moment after the answer's text is already in the page.
  await painted('rgb(16, 32, 48)');
  assert.equal((await sample())[0], 'rgb(16, 32, 48)', 'the swapped-in group is painted again');
  await screens.shot(page, 'theme-saved', 'the theme saved: 终端配色与字体已保存 and the sample in the new background');
  await page.click(`${group} button[name="op"][value="reset"]`);
  await page.waitForFunction((sel) => document.querySelector(`${sel} .term-theme-form .ok`)?.textContent ===
    '已恢复默认配色与字体', {}, group);
  assert.equal(await page.$eval(`${group} input[name="color_background"]`, (i) => i.value), '#2b2b2b');
  assert.equal(await page.$eval(`${group} input[name="font_size"]`, (i) => i.value), '13');
  await painted('rgb(43, 43, 43)');
  assert.deepEqual(await sample(), ['rgb(43, 43, 43)', 'rgb(210, 210, 210)', 'rgb(77, 77, 77)', '13px']);
  await screens.shot(page, 'theme-reset', 'reset: 已恢复默认配色与字体, the default colours and size 13');
  assert.deepEqual(w.problems(), []);
  await page.close();
});

test('a slot\'s 关闭 asks 关闭服务器终端 first; OK ends the session and swaps the row', { skip: !canTmux && 'needs root and tmux' }, async () => {
  setUp();
  killServer();
  startSession('web-vip010168000002x3');
  fx.coord.sql(`DELETE FROM device_terminal_slot_note WHERE device_id = ${q(D)}`);
  fx.coord.sql('INSERT INTO device_terminal_slot_note (host_id, device_id, viewer_account_id, slot, note, updated_at) ' +
    `VALUES ('coord', ${q(D)}, ${q(ownerID)}, 3, 'build', '2026-01-01T00:00:00Z')`);
  const { page, w } = await ownerFrom('192.0.2.13');
  await page.goto(`${fx.coord.base}/ui/admin/terminals`, { waitUntil: 'load' });
  const kill = `${rowSel} .term-slot[data-slot="3"] form.term-kill-form button`;
  await page.click(kill);
  await page.waitForSelector('#confirm-dialog[open]');
  assert.equal(await page.$eval('#confirm-dialog .dlg-title', (e) => e.textContent), '关闭服务器终端');
  assert.equal(await page.$eval('#confirm-dialog .dlg-body', (e) => e.textContent), '关闭「web01 #3」?');
  await screens.shot(page, 'kill-confirm', 'the slot\'s 关闭 asks 关闭服务器终端 first');
  await page.click('#confirm-dialog [data-dlg-ok]');
  await page.waitForFunction((sel) => !document.querySelector(`${sel} .term-slot[data-slot="3"] form.term-kill-form`),
    {}, rowSel);
  assert.notEqual(tmuxAs('has-session', '-t', 'web-vip010168000002x3').status, 0, 'the session is gone');
  assert.equal(fx.coord.sql(`SELECT count(*) FROM device_terminal_slot_note WHERE device_id = ${q(D)}`).trim(), '0');
  await screens.shot(page, 'kill-done', 'OK: the session ended, the row swapped without it and its note');
  assert.deepEqual(w.problems(), []);
  killServer();
  await page.close();
});
