// The terminal proxy in Chromium against the real coord, its
// --terminal-upstream at a stand-in terminal daemon (ttyd has no Debian
// package): the daemon records what reaches it, serves a page whose script
// opens the daemon's WebSocket through the console and echoes each frame.
// The owner opens the enter URL of its device's slot 2 and sees its message
// come back; the daemon saw the session account first, no cookie.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import http from 'node:http';
import net from 'node:net';
import { after, test } from 'node:test';
import { consoleFixture, memberEmail } from './console_fixture.mjs';
import { ScriptedAgent, Screens } from './harness.mjs';

const seen = [];
const page = `<!doctype html><html lang="en"><meta charset="utf-8"><title>stand-in ttyd</title>
<body style="font:16px monospace;padding:2em"><h1>stand-in terminal daemon</h1>
<div>path: <span id="path"></span></div><div>socket: <span id="state">connecting</span></div>
<div>echo: <span id="echo"></span></div>
<script>
document.getElementById('path').textContent = location.pathname + location.search;
const ws = new WebSocket(location.origin.replace(/^http/, 'ws') + location.pathname.replace(/[^/]*$/, '') + 'ws');
ws.onopen = () => { document.getElementById('state').textContent = 'open'; ws.send('终端回声 echo-42'); };
ws.onmessage = (e) => { document.getElementById('echo').textContent = e.data; };
ws.onclose = () => { document.getElementById('state').textContent = 'closed'; };
</script>`;

// Frames from the browser are masked; the echo goes back unmasked.
function echoFrames(socket) {
  let buf = Buffer.alloc(0);
  socket.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    for (;;) {
      if (buf.length < 2) return;
      let len = buf[1] & 0x7f;
      let at = 2;
      if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); at = 4; }
      const need = at + 4 + len;
      if (buf.length < need) return;
      const mask = buf.subarray(at, at + 4);
      const payload = Buffer.from(buf.subarray(at + 4, need).map((b, i) => b ^ mask[i % 4]));
      const op = buf[0] & 0x0f;
      buf = buf.subarray(need);
      if (op === 8) { socket.end(); return; }
      const head = len < 126 ? Buffer.from([0x80 | op, len]) : Buffer.from([0x80 | op, 126, len >> 8, len & 0xff]);
      socket.write(Buffer.concat([head, payload]));
    }
  });
}

const daemon = http.createServer((req, res) => {
  seen.push({ url: req.url, headers: req.headers });
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'X-Frame-Options': 'SAMEORIGIN' });
  res.end(page);
});
daemon.on('upgrade', (req, socket) => {
  seen.push({ url: req.url, headers: req.headers, upgrade: true });
  const accept = crypto.createHash('sha1').update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')
    .digest('base64');
  socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
  echoFrames(socket);
});
await new Promise((ok) => daemon.listen(0, '127.0.0.1', ok));
after(() => daemon.close());

const fx = consoleFixture({ extraArgs: ['--terminal-upstream', `127.0.0.1:${daemon.address().port}`] });
const screens = new Screens('terminal');

const slotArg = (vip, n) => 'vip' + vip.split('.').map((o) => o.padStart(3, '0')).join('') + (n > 1 ? `x${n}` : '');

test('the owner enters its device slot through the proxy and the socket echoes', async () => {
  const dev = await new ScriptedAgent(fx.coord.base, fx.owner.token).enrol('owner-box');
  const ownerID = fx.coord.sql(`SELECT id FROM accounts WHERE email = '${fx.coord.adminEmail}'`).trim();
  const { page: p } = await fx.signInOwner();
  const arg = slotArg(dev.virtualIP, 2);
  const enter = `${fx.coord.base}/ui/admin/terminal/d-${dev.id}/?arg=${arg}&arg=ls%20-la`;
  const r = await p.goto(enter, { waitUntil: 'load' });
  assert.equal(r.status(), 200);
  assert.equal(r.headers()['x-frame-options'], 'DENY');
  await p.waitForFunction(() => document.getElementById('echo').textContent !== '');
  assert.equal(await p.$eval('#echo', (e) => e.textContent), '终端回声 echo-42');
  assert.equal(await p.$eval('#state', (e) => e.textContent), 'open');
  await screens.shot(p, 'echo', 'the stand-in daemon page through the console proxy, its WebSocket echo received');

  const first = seen.find((s) => !s.upgrade);
  assert.equal(first.url, `/ui/admin/terminal/?arg=${ownerID}&arg=${arg}&arg=ls%20-la`);
  const ws = seen.find((s) => s.upgrade);
  assert.equal(ws.url, '/ui/admin/terminal/ws');
  for (const s of [first, ws]) {
    for (const h of ['cookie', 'authorization', 'x-velta-account', 'x-forwarded-for', 'forwarded']) {
      assert.equal(s.headers[h], undefined, `${h} reached the daemon`);
    }
  }

  // Refused before the daemon: a bad escape, a path out of the daemon's tree.
  const before = seen.length;
  for (const bad of [`/ui/admin/terminal/d-${dev.id}/?arg=%zz`, `/ui/admin/terminal/d-${dev.id}/..%2F..%2Fapi%2Fsessions`]) {
    const a = await p.evaluate(async (u) => { const x = await fetch(u); return { s: x.status, t: await x.text() }; }, bad);
    assert.deepEqual(a, { s: 403, t: 'forbidden\n' }, bad);
  }
  assert.equal(seen.length, before);
  await p.close();
});

// The session cookies of a console sign-in, as one Cookie header value.
async function sessionCookies(email, password) {
  const r = await fetch(`${fx.coord.base}/ui/login`, { method: 'POST', redirect: 'manual', body: new URLSearchParams({ email, password }) });
  assert.equal(r.status, 302, `login of ${email}`);
  return r.headers.getSetCookie().map((c) => c.split(';')[0]).join('; ');
}

// A WebSocket handshake and one masked text frame over a raw socket: the
// answer head and the first frame that comes back.
function rawSocketEcho(path, cookie, message) {
  const { hostname, port } = new URL(fx.coord.base);
  const key = crypto.randomBytes(16).toString('base64');
  return new Promise((resolve, reject) => {
    const sock = net.connect(Number(port), hostname);
    let buf = Buffer.alloc(0);
    let head = null;
    const timer = setTimeout(() => { sock.destroy(); reject(new Error('no echo within 10 s')); }, 10000);
    sock.on('error', reject);
    sock.on('connect', () => sock.write(`GET ${path} HTTP/1.1\r\nHost: ${hostname}:${port}\r\nUpgrade: websocket\r\n` +
      `Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ${key}\r\nCookie: ${cookie}\r\n\r\n`));
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      if (head === null) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        head = buf.subarray(0, end).toString();
        buf = buf.subarray(end + 4);
        const payload = Buffer.from(message);
        const mask = crypto.randomBytes(4);
        sock.write(Buffer.concat([Buffer.from([0x81, 0x80 | payload.length]), mask, payload.map((b, i) => b ^ mask[i % 4])]));
      }
      if (buf.length >= 2 && buf.length >= 2 + (buf[1] & 0x7f)) {
        clearTimeout(timer);
        sock.destroy();
        resolve({ head, key, frame: buf.subarray(2, 2 + (buf[1] & 0x7f)).toString() });
      }
    });
  });
}

test('a WebSocket through the console: 101 with the accept key and the frame policy, its frame echoed', async () => {
  const cookie = await sessionCookies(fx.coord.adminEmail, fx.owner.password);
  const before = seen.length;
  const r = await rawSocketEcho('/ui/admin/terminal/ws', cookie, 'hello through the tunnel');
  const lines = r.head.split('\r\n');
  assert.equal(lines[0], 'HTTP/1.1 101 Switching Protocols');
  const header = (name) => lines.find((l) => l.toLowerCase().startsWith(name + ':'))?.slice(name.length + 1).trim();
  const want = crypto.createHash('sha1').update(r.key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
  assert.equal(header('sec-websocket-accept'), want);
  assert.equal(header('x-frame-options'), 'DENY');
  assert.equal(r.frame, 'hello through the tunnel');
  assert.equal(seen.length, before + 1);
  assert.equal(seen.at(-1).headers.cookie, undefined);
});

test('refused before the daemon: a viewer with only terminal.config@self, a ";" query, a 257-byte preset', async () => {
  const dev = await new ScriptedAgent(fx.coord.base, fx.owner.token).enrol('owner-box-2');
  const arg = slotArg(dev.virtualIP, 1);
  const owner = await sessionCookies(fx.coord.adminEmail, fx.owner.password);
  fx.grant(fx.member.id, 'terminal.config@self');
  const member = await sessionCookies(memberEmail, fx.memberPassword);
  const before = seen.length;
  for (const [cookie, path] of [
    [member, `/ui/admin/terminal/d-${dev.id}/?arg=${arg}`],
    [owner, `/ui/admin/terminal/d-${dev.id}/?arg=${arg};x=1`],
    [owner, `/ui/admin/terminal/d-${dev.id}/?arg=${arg}&arg=${'a'.repeat(257)}`],
  ]) {
    const r = await fetch(`${fx.coord.base}${path}`, { headers: { Cookie: cookie }, redirect: 'manual' });
    assert.deepEqual({ s: r.status, t: await r.text() }, { s: 403, t: 'forbidden\n' }, path);
  }
  assert.equal(seen.length, before);
});
