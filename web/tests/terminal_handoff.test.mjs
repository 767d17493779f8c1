// The edge hand-off page in Chromium against the real coord: terminal
// gateway host h1 (its secret sealed under the coord's own, as the servers
// page stores it) publishes "https://h1.example.test"; the owner's device
// is bound to it. The page pushes h1's access list (a stand-in records it),
// then leaves once for the host's entry with a ticket h1's secret verifies;
// the harness answers for the entry, whose name resolves nowhere. Coming
// back through history or reloading shows the page without a new jump.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { consoleFixture, q } from './console_fixture.mjs';
import { freshDB, ScriptedAgent, Screens } from './harness.mjs';

const serverSecret = crypto.randomBytes(32).toString('hex');
const hostSecret = crypto.randomBytes(24).toString('hex');  // 48 bytes of text

// The stored form of a host secret: 0x01, a 12-byte nonce, AES-256-GCM
// under HKDF-SHA256(server secret, no salt, "velta termgw host secret v1").
function sealHostSecret(server, secret) {
  const key = Buffer.from(crypto.hkdfSync('sha256', Buffer.from(server), Buffer.alloc(0),
    Buffer.from('velta termgw host secret v1'), 32));
  const nonce = crypto.randomBytes(12);
  const c = crypto.createCipheriv('aes-256-gcm', key, nonce);
  const sealed = Buffer.concat([c.update(Buffer.from(secret)), c.final(), c.getAuthTag()]);
  return Buffer.concat([Buffer.from([1]), nonce, sealed]);
}

// h1's API: records every request and confirms access-list pushes.
const seen = [];
const gateway = http.createServer((req, res) => {
  let body = '';
  req.on('data', (d) => { body += d; });
  req.on('end', () => {
    seen.push({ method: req.method, url: req.url, auth: req.headers.authorization, body });
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end('{"ok":true}');
  });
});
await new Promise((ok) => gateway.listen(0, '127.0.0.1', ok));
after(() => gateway.close());

// A database with h1 registered before the coord starts (the registry
// loads its hosts at start).
const seedDir = fs.mkdtempSync(path.join(os.tmpdir(), 'handoff-seed-'));
after(() => fs.rmSync(seedDir, { recursive: true, force: true }));
const seedDB = path.join(seedDir, 'coord.db');
freshDB(seedDB);
const sealed = sealHostSecret(serverSecret, hostSecret).toString('hex');
const ins = spawnSync('sqlite3', [seedDB, `INSERT INTO termgw_hosts (host_id, name, url, secret_enc, created_at, updated_at,
  public_entry) VALUES ('h1', '宿主一', ${q(`http://127.0.0.1:${gateway.address().port}`)}, X'${sealed}',
  '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', 'https://h1.example.test')`], { encoding: 'utf8' });
assert.equal(ins.status, 0, ins.stderr);

const fx = consoleFixture({ seedDB, secret: serverSecret });
const screens = new Screens('terminal_handoff');
const slotArg = (vip, n) => 'vip' + vip.split('.').map((o) => o.padStart(3, '0')).join('') + (n > 1 ? `x${n}` : '');
const b64json = (s) => JSON.parse(Buffer.from(s, 'base64url').toString());

test('the owner is handed off once to the host entry; back and reload stay on the page', async () => {
  const dev = await new ScriptedAgent(fx.coord.base, fx.owner.token).enrol('owner-box');
  const ownerID = fx.coord.sql(`SELECT id FROM accounts WHERE email = ${q(fx.coord.adminEmail)}`).trim();
  fx.grant(ownerID, 'terminal.use@self');
  fx.coord.sql(`INSERT INTO device_terminal_host (device_id, viewer_account_id, host, entry_id)
    VALUES (${q(dev.id)}, ${q(ownerID)}, 'h1', '')`);
  const { page: p, w } = await fx.signInOwner();
  const entered = [];
  await p.setRequestInterception(true);
  p.on('request', (r) => {
    if (r.url().startsWith('https://h1.example.test/open?')) {
      entered.push(r.url());
      r.respond({ status: 200, contentType: 'text/html; charset=utf-8',
        body: '<!doctype html><html lang="en"><meta charset="utf-8"><link rel="icon" href="data:,"><title>h1</title>' +
          '<h1>stand-in host entry</h1>' });
    } else if (r.url().startsWith('https://h1.example.test/')) {
      r.respond({ status: 204, body: '' });
    } else {
      r.continue();
    }
  });

  const arg = slotArg(dev.virtualIP, 1);
  const edge = `${fx.coord.base}/ui/admin/terminal-edge/d-${dev.id}/?arg=${arg}&titleFixed=a%20b`;
  const r = await p.goto(edge, { waitUntil: 'load' });
  assert.equal(r.status(), 200);
  await p.waitForFunction(() => location.hostname === 'h1.example.test', { timeout: 10000 });
  assert.equal(entered.length, 1);
  const target = new URL(entered[0]);
  assert.equal(target.origin + target.pathname, 'https://h1.example.test/open');
  assert.deepEqual([...target.searchParams.keys()], ['arg', 'ticket', 'titleFixed']);
  assert.equal(target.searchParams.get('arg'), arg);
  assert.equal(target.searchParams.get('titleFixed'), 'a b');
  assert.ok(entered[0].endsWith('&titleFixed=a+b'), entered[0]);
  const [h, c, sig] = target.searchParams.get('ticket').split('.');
  assert.equal(crypto.createHmac('sha256', hostSecret).update(`${h}.${c}`).digest('base64url'), sig);
  const claims = b64json(c);
  assert.equal(claims.aud, 'termgw-open');
  assert.equal(claims.sub, ownerID);
  assert.equal(claims.thost, 'h1');
  assert.equal(claims.exp - claims.iat, 60);
  assert.match(claims.jti, /^[0-9a-f]{32}$/);
  assert.equal(seen[0]?.method, 'POST');
  assert.equal(seen[0]?.url, '/api/acl');
  await screens.shot(p, 'host-entry', 'the browser left once for the host entry (answered by the harness)');

  // Back: the hand-off page again, no second jump.
  await p.goBack({ waitUntil: 'load' });
  await new Promise((ok) => setTimeout(ok, 2500));
  assert.equal(new URL(p.url()).pathname, `/ui/admin/terminal-edge/d-${dev.id}/`);
  assert.equal(entered.length, 1);
  assert.equal(await p.$eval('h1', (e) => e.textContent), '正在连接 宿主一…');
  await screens.shot(p, 'back', 'back through history: the hand-off page stays, with its three ways on');

  // A reload does not jump either.
  await p.reload({ waitUntil: 'load' });
  await new Promise((ok) => setTimeout(ok, 2500));
  assert.equal(entered.length, 1);
  assert.equal(new URL(p.url()).pathname, `/ui/admin/terminal-edge/d-${dev.id}/`);
  const links = await p.$$eval('li a', (as) => as.map((a) => [a.textContent, a.getAttribute('href')]));
  assert.deepEqual(links, [
    ['经反代重开', `/ui/admin/terminal/d-${dev.id}/?arg=${arg}&titleFixed=a%20b`],
    ['重试连接', `/ui/admin/terminal-edge/d-${dev.id}/?arg=${arg}&titleFixed=a%20b`],
    ['回终端列表', '/ui/admin/terminals'],
  ]);
  await screens.shot(p, 'reload', 'a reload shows the page again without leaving');
  assert.deepEqual(w.problems(), []);
  await p.close();
});

test('a device on the coordinator itself cannot be handed off', async () => {
  const dev = await new ScriptedAgent(fx.coord.base, fx.owner.token).enrol('local-box');
  const { page: p } = await fx.signInOwner((r) => r.status() === 404);
  const r = await p.goto(`${fx.coord.base}/ui/admin/terminal-edge/d-${dev.id}/?arg=${slotArg(dev.virtualIP, 1)}`,
    { waitUntil: 'load' });
  assert.equal(r.status(), 404);
  assert.equal(await p.$eval('h1', (e) => e.textContent), '打不开这个终端');
  await screens.shot(p, 'fail', 'the fail page for a device served by the coordinator itself');
  await p.close();
});
