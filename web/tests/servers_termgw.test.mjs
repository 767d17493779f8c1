// The servers page's terminal cards in Chromium against the real coord
// (box id "box-a", a known server secret): the remote terminal gateway
// host card (a new host refused for a short secret, then added with its
// secret sealed and never shown again, kept byte for byte by a save
// without one, the box id and the reserved id refused, a public entry with
// a path refused), the relay-entry matrix over three labelled hosts and an
// unlabelled one (a cell opened, a relabel of a host it names refused), the
// fleet switch with its confirmation and what it changes on the terminals
// page, and a host deleted with its entries. Last, a host saved at a
// stand-in gateway (which checks every bearer against the host's secret)
// is used at once: its access list pushed to it, its option on the
// terminals page; once deleted, neither.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import http from 'node:http';
import { after, test } from 'node:test';
import { consoleFixture, post, q } from './console_fixture.mjs';
import { Screens, settled } from './harness.mjs';

const SUF = 'edge.velta.invalid';
const secret = crypto.randomBytes(32).toString('hex');
const fx = consoleFixture({ extraArgs: ['--box-id', 'box-a'], secret });
const screens = new Screens('servers_termgw');

const stored = (sql) => fx.coord.sql(sql).trim();
const hostRow = (id) => stored(`SELECT hex(secret_enc) || '|' || hex(secret_enc_prev) FROM termgw_hosts WHERE host_id = '${id}'`);
// A write's toast comes with the body it answers; the body's forms are
// bound by htmx when its swap settles, so the next click waits for that too.
const toastIs = async (page, t) => {
  await page.waitForFunction((t) => {
    const el = document.getElementById('toast');
    return el && el.classList.contains('show') && el.textContent.includes(t);
  }, {}, t);
  await settled(page);
};
// The refusals the walk provokes on purpose.
const provoked = (p) => /answer 40[09]: POST \S+\/ui\/admin\/servers\/(termgw-hosts\/(save|delete)|relay-entries)$/.test(p) ||
  /status of 40[09]/.test(p);

// The host secret as the coordinator sealed it: HKDF-SHA-256 of the server
// secret under the sealing label, then AES-256-GCM (version byte, nonce,
// ciphertext and tag).
function openSealed(hex) {
  const blob = Buffer.from(hex, 'hex');
  const key = Buffer.from(crypto.hkdfSync('sha256', secret, '', 'velta termgw host secret v1', 32));
  const d = crypto.createDecipheriv('aes-256-gcm', key, blob.subarray(1, 13));
  d.setAuthTag(blob.subarray(blob.length - 16));
  return Buffer.concat([d.update(blob.subarray(13, blob.length - 16)), d.final()]).toString();
}

// The owner's device D on the terminals page.
const D = 'dev_termgw_web01';
const rowSel = `#term-row-${D}`;
let ownerID = '';
function ownerDevice() {
  if (ownerID) return;
  ownerID = stored(`SELECT id FROM accounts WHERE email = ${q(fx.coord.adminEmail)}`);
  fx.coord.sql('INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES ' +
    `(${q(D)}, ${q(ownerID)}, 'web01', 'linux', 'pk-termgw-d', '10.168.0.2', '2026-01-01T00:00:00Z')`);
}
const rowHints = (page) => page.$$eval(`${rowSel} p.hint`, (ps) => ps.map((p) => p.textContent));
const hostOptions = (page) => page.$$eval(`${rowSel} select[name="host"] option`,
  (os) => os.map((o) => [o.value, o.textContent]));

async function fill(page, form, fields) {
  for (const [name, value] of Object.entries(fields)) {
    const sel = `${form} input[name="${name}"]`;
    await page.$eval(sel, (i) => { i.value = ''; });
    if (value) await page.type(sel, value);
  }
}

test('hosts are added, refused and kept with their secret sealed', async () => {
  const { page, w } = await fx.signInOwner(provoked);
  await page.goto(`${fx.coord.base}/ui/admin/servers`, { waitUntil: 'load' });
  assert.equal(await page.$('#srv-hosts-card .srv-host-list'), null, 'no host yet: only the new-host form');
  assert.match(await page.$eval('#srv-relay-card', (e) => e.textContent), /还没有任何宿主设了前门标签/);
  await screens.shot(page, 'hosts-empty', 'no host: the new-host form and the empty matrix');

  const add = '#srv-host-new';
  await fill(page, add, { host_id: 'h1', name: '一号', url: 'http://100.64.0.2:7681', secret: 'x'.repeat(31) });
  await page.click(`${add} button[type="submit"]`);
  await toastIs(page, 'host "h1": secret must be at least 32 bytes');
  assert.equal(stored('SELECT COUNT(*) FROM termgw_hosts'), '0');

  const s32 = 's'.repeat(32);
  await fill(page, add, { host_id: 'h1', name: '一号', url: 'http://100.64.0.2:7681', secret: s32, edge_label: 'a' });
  await page.click(`${add} button[type="submit"]`);
  await toastIs(page, '宿主已新增');
  const h1 = '#srv-hosts-card form[data-host-id="h1"]';
  await page.waitForSelector(h1);
  assert.equal(await page.$eval(`${h1} .srv-host-secret`, (e) => e.textContent), '已设置');
  assert.equal(await page.$eval(`${h1} input[name="secret"]`, (i) => i.value), '');
  assert.ok(!(await page.content()).includes(s32), 'the secret is never in the page');
  const [enc, prev] = hostRow('h1').split('|');
  assert.equal(enc.length, 61 * 2);
  assert.equal(prev, '');
  assert.equal(openSealed(enc), s32);

  // A save without a secret keeps both sealed values.
  await fill(page, h1, { name: '一号机' });
  await page.click(`${h1} button[type="submit"]`);
  await toastIs(page, '宿主已保存');
  assert.equal(hostRow('h1'), `${enc}|${prev}`);
  assert.equal(stored("SELECT name FROM termgw_hosts WHERE host_id = 'h1'"), '一号机');

  // The box's own id, the reserved id and a public entry with a path.
  for (const [fields, text] of [
    [{ host_id: 'box-a', secret: s32 }, '宿主 id "box-a" 与本 coord 的 --box-id 相同;box-identity 与 termgw-host 两个键空间必须不相交'],
    [{ host_id: 'coord', secret: s32 }, 'host id "coord" is reserved for the coord box\'s own host'],
  ]) {
    await fill(page, add, { url: 'http://100.64.0.3:7681', ...fields });
    await page.click(`${add} button[type="submit"]`);
    await toastIs(page, text);
  }
  await fill(page, h1, { public_entry: `https://h1.${SUF}/` });
  await page.click(`${h1} button[type="submit"]`);
  await toastIs(page, '公网入口必须是根 URL:不得带 path / query / fragment');
  await screens.shot(page, 'host-refused', 'a public entry with a path refused, the host kept');
  assert.equal(stored("SELECT public_entry FROM termgw_hosts WHERE host_id = 'h1'"), '');
  assert.ok(!fx.coord.stderr().includes(s32), 'the secret is never logged');
  assert.deepEqual(w.problems().filter((p) => !provoked(p)), []);
  await page.close();
});

test('the relay-entry matrix, the fleet switch and a host deleted with its entries', async () => {
  const { page, w } = await fx.signInOwner(provoked);
  await page.goto(`${fx.coord.base}/ui/admin/servers`, { waitUntil: 'load' });
  for (const [id, label] of [['h2', 'b'], ['h3', 'c'], ['h4', '']]) {
    const r = await post(page, '/ui/admin/servers/termgw-hosts/save', {
      host_id: id, name: `${id} 宿主`, url: 'http://100.64.0.9:7681', secret: 't'.repeat(40), public_entry: '',
      edge_label: label,
    });
    assert.equal(r.status, 200, r.text);
  }
  if (await page.$('#srv-hosts-card form[data-host-id="h1"]') === null) {
    throw new Error('the first suite left no host h1');
  }
  await page.reload({ waitUntil: 'load' });
  const matrix = '#srv-relay-form table.srv-relay-matrix';
  await page.waitForSelector(matrix);
  assert.equal((await page.$$(`${matrix} tbody tr`)).length, 3);
  assert.equal((await page.$$(`${matrix} input[name="re_cell"]`)).length, 6);
  assert.equal((await page.$$(`${matrix} td.srv-relay-diag input[disabled]`)).length, 3);
  assert.equal(await page.$(`${matrix} input[value^="h4|"]`), null, 'the unlabelled host is on no axis');

  await page.click(`${matrix} input[value="h1|h2"]`);
  await page.click('#srv-relay-form button[type="submit"]');
  await toastIs(page, '开通矩阵已保存');
  assert.equal(stored("SELECT value FROM coord_settings WHERE key = 'relay_entries'"),
    `[{"host_id":"h1","entry_id":"h2","url":"https://b.${SUF}/relay/a"}]`);
  assert.equal(await page.$eval(`${matrix} input[value="h1|h2"]`, (i) => i.checked), true);
  await screens.shot(page, 'matrix', 'three labelled hosts, h1 reached through h2 opened');

  // A host an entry names keeps its label.
  const h2 = '#srv-hosts-card form[data-host-id="h2"]';
  await fill(page, h2, { edge_label: 'bb' });
  await page.click(`${h2} button[type="submit"]`);
  await toastIs(page, '的前门标签正被开通矩阵引用,不能改');
  assert.equal(stored("SELECT edge_label FROM termgw_hosts WHERE host_id = 'h2'"), 'b');

  // While the switch is off, the terminals page says every entry is direct.
  ownerDevice();
  await page.goto(`${fx.coord.base}/ui/admin/terminals`, { waitUntil: 'load' });
  assert.notEqual(await page.$(`${rowSel} select[name="entry_id"]`), null);
  assert.ok((await rowHints(page)).includes('总开关未开启,当前一律直连'));
  await screens.shot(page, 'terminals-switch-off', 'the terminals page with the switch off: 总开关未开启,当前一律直连');
  await page.goto(`${fx.coord.base}/ui/admin/servers`, { waitUntil: 'load' });

  // The switch, confirmed first.
  assert.ok((await page.$eval('#srv-relay-switch', (e) => e.textContent)).includes('总开关(全局,非某台机器的属性):已关闭'));
  await page.click('#srv-relay-switch button[type="submit"]');
  await page.waitForSelector('dialog[open]');
  await screens.shot(page, 'switch-confirm', 'the confirmation before switching the relay entries on');
  await page.click('dialog[open] [data-dlg-ok]');
  await toastIs(page, '总开关已更新');
  assert.equal(stored("SELECT value FROM coord_settings WHERE key = 'relay_entry_enabled'"), '1');
  await page.waitForFunction(() => document.querySelector('#srv-relay-switch').dataset.relayEnabled === '1');
  assert.equal(await page.$eval('#srv-relay-switch button', (b) => b.textContent), '关闭总开关(一键退回直连)');
  await page.goto(`${fx.coord.base}/ui/admin/terminals`, { waitUntil: 'load' });
  assert.notEqual(await page.$(`${rowSel} select[name="entry_id"]`), null);
  assert.ok(!(await rowHints(page)).includes('总开关未开启,当前一律直连'));
  await screens.shot(page, 'terminals-switch-on', 'the switch on: the entry selector without the direct-only hint');
  await page.goto(`${fx.coord.base}/ui/admin/servers`, { waitUntil: 'load' });

  // Deleting h2 takes its entry along; the coordinator's row is refused.
  await page.click(`${h2} .srv-host-delete`);
  await page.waitForSelector('dialog[open]');
  assert.ok((await page.$eval('dialog[open]', (d) => d.textContent)).includes('删除宿主 h2?'));
  await page.click('dialog[open] [data-dlg-ok]');
  await page.waitForFunction((sel) => document.querySelector(sel) === null, {}, h2);
  assert.equal(stored("SELECT value FROM coord_settings WHERE key = 'relay_entries'"), '[]');
  assert.equal((await page.$$(`${matrix} tbody tr`)).length, 2);
  const refused = await post(page, '/ui/admin/servers/termgw-hosts/delete', { host_id: 'coord' });
  assert.equal(refused.status, 400);
  assert.equal(refused.text.trim(), 'coord 行是每台 coord 共用的一行,不可删除');
  await screens.shot(page, 'after-delete', 'h2 deleted: a 2 × 2 matrix, the switch on');
  assert.deepEqual(w.problems().filter((p) => !provoked(p)), []);
  await page.close();
});

// A terminal gateway host as the coordinator calls it: every call recorded
// with whether its bearer verified (HS256 under the host's secret, the
// internal audience, the host claim, exactly 60 s of life); the session
// list is empty and access lists are confirmed.
function standInGateway(hostID, hostSecret) {
  const calls = [];
  const waiters = new Set();
  // Resolves true once pred holds of the calls, false after ms.
  const waitFor = (pred, ms) => new Promise((ok) => {
    if (pred(calls)) return ok(true);
    const wt = { pred, ok, timer: setTimeout(() => { waiters.delete(wt); ok(false); }, ms) };
    waiters.add(wt);
  });
  const bearerErr = (header) => {
    const m = /^Bearer ([\w-]+)\.([\w-]+)\.([\w-]+)$/.exec(header ?? '');
    if (!m) return 'no bearer';
    const sig = crypto.createHmac('sha256', hostSecret).update(`${m[1]}.${m[2]}`).digest('base64url');
    if (sig !== m[3]) return 'bad signature';
    const c = JSON.parse(Buffer.from(m[2], 'base64url').toString());
    if (c.aud !== 'termgw-internal') return `aud ${c.aud}`;
    if (c.thost !== hostID) return `thost ${c.thost}`;
    if (c.exp - c.iat !== 60) return `lifetime ${c.exp - c.iat}`;
    return '';
  };
  const srv = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const call = { method: req.method, path: req.url, bearerErr: bearerErr(req.headers.authorization), body };
      calls.push(call);
      for (const wt of waiters) {
        if (!wt.pred(calls)) continue;
        waiters.delete(wt);
        clearTimeout(wt.timer);
        wt.ok(true);
      }
      if (call.bearerErr) {
        res.writeHead(401);
        return res.end();
      }
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(req.url === '/api/sessions' ? '[]' : '{"ok":true}');
    });
  });
  return { calls, waitFor, srv, listen: () => new Promise((ok) => srv.listen(0, '127.0.0.1', ok)) };
}

test('a saved host is used at once: its access list pushed, its option on the terminals page', async () => {
  const gwSecret = crypto.randomBytes(24).toString('hex');
  const gw = standInGateway('g1', gwSecret);
  await gw.listen();
  after(() => gw.srv.close());
  const gwURL = `http://127.0.0.1:${gw.srv.address().port}`;
  const acls = () => gw.calls.filter((c) => c.path === '/api/acl');
  ownerDevice();
  fx.grant(ownerID, 'terminal.use@self');
  // D is bound to g1 before g1 exists: until the save, D stays on the coord.
  fx.coord.sql('INSERT OR REPLACE INTO device_terminal_host (device_id, viewer_account_id, host, entry_id) VALUES ' +
    `(${q(D)}, ${q(ownerID)}, 'g1', '')`);
  const edge = `/ui/admin/terminal-edge/d-${D}/?arg=vip010168000002`;
  const handoff = (page) => page.evaluate(async (u) => (await fetch(u, { redirect: 'manual' })).status, edge);
  const { page, w } = await fx.signInOwner();

  await page.goto(`${fx.coord.base}/ui/admin/terminals`, { waitUntil: 'load' });
  assert.ok(!(await hostOptions(page)).some(([id]) => id === 'g1'));
  assert.equal(await handoff(page), 404, 'a host the coord does not know is nobody\'s hand-off');
  assert.deepEqual(gw.calls, []);

  await page.goto(`${fx.coord.base}/ui/admin/servers`, { waitUntil: 'load' });
  await fill(page, '#srv-host-new', { host_id: 'g1', name: '网关替身', url: gwURL, secret: gwSecret,
    public_entry: `https://g1.${SUF}` });
  await page.click('#srv-host-new button[type="submit"]');
  await toastIs(page, '宿主已新增');

  // At once: D's row is on g1 and asks it for its sessions; the hand-off
  // pushes g1's access list before it answers.
  await page.goto(`${fx.coord.base}/ui/admin/terminals`, { waitUntil: 'load' });
  assert.deepEqual((await hostOptions(page)).find(([id]) => id === 'g1'), ['g1', '网关替身']);
  assert.equal(await page.$eval(`${rowSel} select[name="host"]`, (s) => s.value), 'g1');
  const sessions = gw.calls.filter((c) => c.path === '/api/sessions');
  assert.ok(sessions.length >= 1, 'the row read its sessions from g1');
  assert.deepEqual(sessions.map((c) => c.bearerErr), sessions.map(() => ''));
  await screens.shot(page, 'terminals-host-saved', 'g1 just saved: D\'s row on 网关替身, its sessions read from the stand-in');
  const before = acls().length;
  assert.equal(await handoff(page), 200);
  const afterHandoff = acls().length;
  assert.ok(afterHandoff > before, 'the hand-off pushed g1\'s list before answering');
  const pushed = acls().at(-1);
  assert.equal(pushed.method, 'POST');
  const list = JSON.parse(pushed.body);
  assert.deepEqual(list.devices,
    [{ device_id: D, account_id: ownerID, virtual_ip: '10.168.0.2' }]);

  // The push loop finds g1 on its own too (it looks for changed lists
  // every 30 s): a push before the hand-off's or one more after it.
  const looped = before >= 1 || afterHandoff - before >= 2 ||
    await gw.waitFor(() => acls().length > afterHandoff, 75_000);
  assert.ok(looped, 'the push loop sent g1 its list');
  assert.deepEqual(acls().map((c) => c.bearerErr), acls().map(() => ''));
  assert.deepEqual(acls().map((c) => JSON.parse(c.body).devices), acls().map(() => list.devices));

  // Deleted: gone from the terminals page, D back on the coord, nothing
  // more sent to g1.
  await page.goto(`${fx.coord.base}/ui/admin/servers`, { waitUntil: 'load' });
  await page.click('#srv-hosts-card form[data-host-id="g1"] .srv-host-delete');
  await page.waitForSelector('dialog[open]');
  await page.click('dialog[open] [data-dlg-ok]');
  await page.waitForFunction(() => document.querySelector('#srv-hosts-card form[data-host-id="g1"]') === null);
  const seen = gw.calls.length;
  await page.goto(`${fx.coord.base}/ui/admin/terminals`, { waitUntil: 'load' });
  assert.ok(!(await hostOptions(page)).some(([id]) => id === 'g1'));
  assert.equal(await page.$eval(`${rowSel} select[name="host"]`, (s) => s.value), 'coord');
  assert.equal(await handoff(page), 404);
  assert.equal(gw.calls.length, seen);
  await screens.shot(page, 'terminals-host-deleted', 'g1 deleted: no 网关替身 option, D back on the coord');
  assert.deepEqual(w.problems().filter((p) => !/answer 404: GET \S+\/ui\/admin\/terminal-edge\//.test(p)), []);
  await page.close();
});
