// Opening a device-terminal window against the real coord, whose console
// origin (--webui-https-url) is its own loopback address: the launch page,
// the same-origin open, the cross-origin renew and the row writes over
// HTTP, then the whole walk in Chromium. The owner has device D (v2.42.0,
// a running helper reported through the agent API); relay r1 is a row of
// the database whose entry origin is a loopback stand-in on another port:
// it answers "/dt/ping" with its id (and CORS) and serves "/dt/", whose
// script takes the ticket and the renew credential from the fragment and
// renews with the console session, as a relay's terminal page does.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, test } from 'node:test';
import { consoleFixture, q } from './console_fixture.mjs';
import { clickSwapped, ScriptedAgent, Screens, waitFor, watch } from './harness.mjs';

let consoleBase = '';
const landings = [];
const standIn = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://stand-in');
  if (url.pathname === '/dt/ping') {
    res.writeHead(200, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' });
    res.end(JSON.stringify({ relay: 'r1' }));
    return;
  }
  if (url.pathname === '/dt/') {
    landings.push(req.url);
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(landingPage(consoleBase));
    return;
  }
  res.writeHead(404);
  res.end();
});
await new Promise((ok) => standIn.listen(0, '127.0.0.1', ok));
const relayOrigin = `http://127.0.0.1:${standIn.address().port}`;
after(() => standIn.close());

// The stand-in's terminal page: renews once and shows the outcome (status
// and whether a fresh ticket came) on the body's data attributes.
function landingPage(consoleOrigin) {
  return `<!DOCTYPE html><html lang="zh-CN"><head><meta charset="utf-8"><title>中转替身</title></head>
<body><h1>中转替身 r1</h1><p id="out">续票中…</p><script>
const p = new URLSearchParams(location.hash.slice(1));
document.body.dataset.ticket = p.get('t') ? 'yes' : 'no';
fetch(${JSON.stringify(consoleOrigin)} + '/ui/admin/devterm/renew', {
  method: 'POST', credentials: 'include', cache: 'no-store',
  headers: { 'Content-Type': 'application/json', 'X-Devterm-Renew': '1' },
  body: JSON.stringify({ renew: p.get('r') || '' }),
}).then(async (res) => {
  const j = await res.json().catch(() => null);
  document.body.dataset.fresh = j && typeof j.ticket === 'string' && j.ticket ? 'yes' : 'no';
  document.body.dataset.renew = String(res.status);
  document.getElementById('out').textContent = '续票 ' + res.status + (j && j.error ? ' ' + j.error : '');
}, (e) => {
  document.body.dataset.renew = 'network';
  document.getElementById('out').textContent = '续票失败: ' + e;
});
</script></body></html>`;
}

const fx = consoleFixture({ extraArgs: (base) => ['--webui-https-url', base] });
const screens = new Screens('devterm-launch');
const dev = {};
let session; // the owner's console cookies for the HTTP checks

async function setUp() {
  if (dev.D) return;
  consoleBase = fx.coord.base;
  const ownerID = fx.coord.sql(`SELECT id FROM accounts WHERE email = ${q(fx.coord.adminEmail)}`).trim();
  fx.grant(ownerID, 'terminal.use@self');
  fx.coord.sql("INSERT INTO coord_settings (key, value, updated_at) VALUES ('devterm_mode', 'on', " +
    "'2026-01-01T00:00:00Z') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  const agent = new ScriptedAgent(fx.coord.base, fx.owner.token);
  dev.D = await agent.enrol('dt-d');
  const now = new Date().toISOString();
  fx.coord.sql(`UPDATE devices SET version = 'v2.42.0', last_seen_at = ${q(now)} WHERE id = ${q(dev.D.id)}`);
  const r = await agent.reportDevTermStatus(dev.D);
  assert.equal(r.status, 204, r.text);
  fx.coord.sql('INSERT INTO devterm_relays (relay_id, name, entry_origin, is_default, state, created_at, updated_at, ' +
    `last_seen_at) VALUES ('r1', '替身中转', ${q(relayOrigin)}, 1, 'active', ${q(now)}, ${q(now)}, ${q(now)})`);
  session = await signInHTTP();
}

// D and r1 seen just now: both stay online however long a step took.
function keepOnline() {
  const now = new Date().toISOString();
  fx.coord.sql(`UPDATE devices SET last_seen_at = ${q(now)} WHERE id = ${q(dev.D.id)};` +
    `UPDATE devterm_relays SET last_seen_at = ${q(now)} WHERE relay_id = 'r1'`);
}

async function signInHTTP() {
  const r = await fetch(`${fx.coord.base}/ui/login`, {
    method: 'POST', redirect: 'manual',
    body: new URLSearchParams({ email: fx.coord.adminEmail, password: fx.owner.password }),
  });
  assert.equal(r.status, 302);
  const jar = Object.fromEntries(r.headers.getSetCookie().map((c) => {
    const pair = c.split(';')[0];
    return [pair.slice(0, pair.indexOf('=')), pair.slice(pair.indexOf('=') + 1)];
  }));
  assert.ok(jar.velta_session && jar.velta_csrf, Object.keys(jar).join(','));
  return { cookie: `velta_session=${jar.velta_session}; velta_csrf=${jar.velta_csrf}`, csrf: jar.velta_csrf };
}

// One request exactly as given (node's http sends no Origin or fetch-site
// marks of its own); cookie: whether the owner's session goes with it.
function call(method, path, { headers = {}, body, cookie = true } = {}) {
  const all = { ...headers };
  if (cookie) all.Cookie = session.cookie;
  if (body !== undefined) all['Content-Length'] = Buffer.byteLength(body);
  return new Promise((resolve, reject) => {
    const req = http.request(`${fx.coord.base}${path}`, { method, headers: all }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

const launchPath = (dev, slot, query = '') => `/ui/admin/devterm/launch/d-${dev}/${slot}${query}`;
const attr = (html, name) => html.match(new RegExp(`<main id="dt-launch"[^>]* ${name}="([^"]*)"`))?.[1];

function expectLaunchHeaders(a, what) {
  assert.equal(a.headers['cross-origin-opener-policy'], 'same-origin', what);
  assert.equal(a.headers['referrer-policy'], 'no-referrer', what);
}

test('launch page: headers, the auto start by fetch site and an unknown relay', async () => {
  await setUp();
  keepOnline();
  for (const [path, what] of [[launchPath(dev.D.id, '01'), 'slot 01'], [launchPath(dev.D.id, '6'), 'slot 6'],
    [`/ui/admin/devterm/launch/${dev.D.id}/1`, 'no d- prefix'], [launchPath('nope', '1'), 'unknown device']]) {
    const a = await call('GET', path);
    assert.equal(a.status, 404, what);
    assert.equal(a.text.trim(), '404 page not found', what);
    expectLaunchHeaders(a, what);
  }

  let a = await call('GET', launchPath(dev.D.id, 1), { headers: { 'Sec-Fetch-Site': 'same-origin' } });
  assert.equal(a.status, 200, a.text);
  expectLaunchHeaders(a, 'page');
  assert.equal(a.headers['cache-control'], 'no-store');
  assert.equal(attr(a.text, 'data-auto'), '1');
  assert.equal(attr(a.text, 'data-relay-id'), 'r1');
  assert.equal(attr(a.text, 'data-entry'), relayOrigin);
  assert.ok(a.text.includes('正在连接…'));

  a = await call('GET', launchPath(dev.D.id, 1), { headers: { 'Sec-Fetch-Site': 'none' } });
  assert.equal(a.status, 200);
  assert.equal(attr(a.text, 'data-auto'), '0');
  assert.ok(a.text.includes('确认无误后点「打开」'));

  a = await call('GET', launchPath(dev.D.id, 1, '?relay=nope'), { headers: { 'Sec-Fetch-Site': 'same-origin' } });
  assert.equal(a.status, 200);
  assert.ok(a.text.includes('未知中转'));
  assert.ok(!a.text.includes('nope'));
  assert.equal(attr(a.text, 'data-relay-id'), '');
  assert.equal(attr(a.text, 'data-entry'), '');
  assert.equal(attr(a.text, 'data-auto'), '0');
  assert.match(a.text, /<button type="button" id="dt-open" class="btn primary" disabled>/);
  assert.match(a.text, /<p class="alert" role="alert">所选中转不可用\(不在可用的中转里\),/);
});

const openBody = (extra = {}) => JSON.stringify({ d: dev.D.id, slot: 1, relay: 'r1', ...extra });
const openHeaders = (extra = {}) => ({ 'Content-Type': 'application/json', 'X-CSRF-Token': session.csrf, ...extra });

async function openWindow() {
  keepOnline();
  const a = await call('POST', '/ui/admin/devterm/open', {
    headers: openHeaders({ Origin: fx.coord.base, 'Sec-Fetch-Site': 'same-origin' }), body: openBody(),
  });
  assert.equal(a.status, 200, a.text);
  return a;
}

test('open: same origin only, the tickets, a strict body', async () => {
  await setUp();
  keepOnline();
  const before = fx.coord.stderr().length;
  let a = await call('POST', '/ui/admin/devterm/open', { headers: openHeaders(), body: openBody() });
  assert.equal(a.status, 403, a.text);
  assert.deepEqual(JSON.parse(a.text), { error: 'forbidden' });
  const why = ' - err=rejected: cross-origin request (Origin / Sec-Fetch-Site)';
  const audits = () => fx.coord.stderr().slice(before).split('\n').filter((l) => / devterm\.open/.test(l))
    .map((l) => l.slice(l.indexOf('admin: ')));
  await waitFor(() => audits().length >= 2, 5000, 'the two audit lines');
  assert.deepEqual(audits(), [`admin: ${fx.coord.adminEmail} devterm.open${why}`,
    `admin: ${fx.coord.adminEmail} devterm.open_relay${why}`]);

  a = await openWindow();
  assert.equal(a.headers['content-type'], 'application/json; charset=utf-8');
  assert.equal(a.headers['access-control-allow-origin'], undefined);
  const tickets = JSON.parse(a.text);
  assert.deepEqual(Object.keys(tickets), ['ticket', 'renew', 'entry']);
  assert.ok(tickets.ticket && tickets.renew);
  assert.equal(tickets.entry, relayOrigin);

  a = await call('POST', '/ui/admin/devterm/open', {
    headers: openHeaders({ Origin: fx.coord.base, 'Sec-Fetch-Site': 'same-origin' }), body: openBody({ slot: '1' }),
  });
  assert.equal(a.status, 400);
  assert.deepEqual(JSON.parse(a.text), { error: 'bad_json' });
});

test('renew: the preflight, the gate and a fresh ticket', async () => {
  await setUp();
  const renewCred = JSON.parse((await openWindow()).text).renew;
  const cors = (a) => [a.headers['access-control-allow-origin'], a.headers['access-control-allow-credentials']];

  let a = await call('OPTIONS', '/ui/admin/devterm/renew', {
    cookie: false,
    headers: { Origin: relayOrigin, 'Access-Control-Request-Method': 'POST',
      'Access-Control-Request-Headers': 'content-type,x-devterm-renew' },
  });
  assert.equal(a.status, 204);
  assert.deepEqual(cors(a), [relayOrigin, 'true']);
  assert.ok(a.headers.vary.split(',').map((v) => v.trim()).includes('Origin'), a.headers.vary);
  assert.equal(a.headers['access-control-allow-methods'], 'POST');
  assert.equal(a.headers['access-control-allow-headers'], 'Content-Type, X-Devterm-Renew');
  a = await call('OPTIONS', '/ui/admin/devterm/renew', { cookie: false, headers: { Origin: 'http://127.0.0.1:1' } });
  assert.equal(a.status, 204);
  assert.deepEqual(cors(a), [undefined, undefined]);
  assert.equal(a.headers['access-control-allow-methods'], undefined);

  const renew = (site, cookie = true) => call('POST', '/ui/admin/devterm/renew', {
    cookie,
    headers: { Origin: relayOrigin, 'Sec-Fetch-Site': site, 'Content-Type': 'application/json', 'X-Devterm-Renew': '1' },
    body: JSON.stringify({ renew: renewCred }),
  });
  a = await renew('same-site', false);
  assert.equal(a.status, 401);
  assert.deepEqual(JSON.parse(a.text), { error: 'unauthorized' });
  assert.deepEqual(cors(a), [relayOrigin, 'true']);
  a = await renew('cross-site');
  assert.equal(a.status, 403);
  assert.deepEqual(JSON.parse(a.text), { error: 'forbidden' });
  assert.deepEqual(cors(a), [relayOrigin, 'true']);
  a = await renew('same-site');
  assert.equal(a.status, 200, a.text);
  assert.deepEqual(cors(a), [relayOrigin, 'true']);
  const fresh = JSON.parse(a.text);
  assert.deepEqual(Object.keys(fresh), ['ticket']);
  assert.ok(fresh.ticket);
  // Neither the credential nor a ticket reaches coord's log.
  for (const secret of [renewCred, fresh.ticket]) assert.ok(!fx.coord.stderr().includes(secret));
});

test('row writes: slot texts, the remark limit and the fresh row', async () => {
  await setUp();
  keepOnline();
  const write = (route, fields) => call('POST', `/ui/admin/devterm/${route}`, {
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'X-CSRF-Token': session.csrf,
      'Sec-Fetch-Site': 'same-origin', Origin: fx.coord.base },
    body: new URLSearchParams(fields).toString(),
  });
  for (const [route, fields, text] of [
    ['end', { d: dev.D.id, slot: '+1' }, 'slot 必须是 0(全部)或 1–5'],
    ['remark', { d: dev.D.id, slot: 'x', remark: 'r' }, 'slot 必须是 1–5'],
    ['remark', { d: dev.D.id, slot: '1', remark: 'x'.repeat(33) }, '备注最多 32 个字'],
  ]) {
    const a = await write(route, fields);
    assert.equal(a.status, 400, `${route} ${JSON.stringify(fields)}`);
    assert.equal(a.text.trim(), text);
  }
  const a = await write('remark', { d: dev.D.id, slot: '1', remark: '构建' });
  assert.equal(a.status, 200, a.text);
  assert.ok(a.text.includes(`id="dt-row-${dev.D.id}"`), a.text.slice(0, 200));
  assert.ok(!a.text.includes('<html'));
  assert.ok(a.text.includes('构建'));
  // Cleared again for the page walk.
  assert.equal((await write('remark', { d: dev.D.id, slot: '1', remark: '' })).status, 200);
});

test('Chromium: 打开 opens the launch tab, which probes, opens and lands on the relay that renews', async () => {
  await setUp();
  keepOnline();
  const { page, w } = await fx.signInOwner();
  await page.goto(`${fx.coord.base}/ui/admin/devterm`, { waitUntil: 'networkidle0' });
  const row = `tr[id="dt-row-${dev.D.id}"]`;
  assert.equal(await page.$eval(row, (tr) => tr.getAttribute('data-openable')), '1');
  await screens.shot(page, 'page', 'device D openable through the stand-in relay r1');

  // The launch tab opens without an opener and replaces itself with the
  // relay's page; the credentials travel in the fragment only.
  const context = page.browserContext();
  const seen = landings.length;
  const launched = context.waitForTarget((t) => t.url().includes('/ui/admin/devterm/launch/'), { timeout: 30000 });
  // The body refreshes on its own: the link may be swapped as it is clicked.
  await clickSwapped(page, `${row} a.dt-open[data-slot="1"]`);
  const tab = await (await launched).page();
  const tw = watch(tab);
  await tab.waitForFunction((origin) => location.origin === origin && document.body?.dataset.renew,
    { timeout: 30000 }, relayOrigin);
  const landed = new URL(tab.url());
  assert.equal(landed.pathname, '/dt/');
  assert.match(landed.hash, /^#t=[^&]+&r=[^&]+$/);
  const fragment = new URLSearchParams(landed.hash.slice(1));
  for (const secret of [fragment.get('t'), fragment.get('r')]) assert.ok(!fx.coord.stderr().includes(secret));
  assert.equal(landings.length, seen + 1);
  assert.equal(landings.at(-1), '/dt/', 'the fragment never reaches the relay');
  assert.deepEqual(await tab.evaluate(() => ({ ...document.body.dataset })),
    { ticket: 'yes', fresh: 'yes', renew: '200' });
  await screens.shot(tab, 'landed', 'the stand-in relay page after its renew call answered 200');
  assert.deepEqual(tw.problems(), []);
  await tab.close();

  // A typed address waits for the click; the click runs the same walk.
  const typed = await context.newPage();
  const yw = watch(typed);
  await typed.setViewport({ width: 1280, height: 860 });
  await typed.goto(`${fx.coord.base}${launchPath(dev.D.id, 2)}`, { waitUntil: 'networkidle0' });
  assert.equal(await typed.$eval('#dt-launch', (m) => m.dataset.auto), '0');
  assert.equal(await typed.$eval('#dt-msg', (m) => m.textContent), '确认无误后点「打开」');
  await screens.shot(typed, 'launch-typed', 'a typed launch address waits for 打开');
  keepOnline();
  await typed.click('#dt-open');
  await typed.waitForFunction((origin) => location.origin === origin && document.body?.dataset.renew,
    { timeout: 30000 }, relayOrigin);
  assert.equal(await typed.evaluate(() => document.body.dataset.renew), '200');
  assert.deepEqual(yw.problems(), []);

  // An unknown relay: nothing to probe, 打开 disabled, the reason shown.
  await typed.goto(`${fx.coord.base}${launchPath(dev.D.id, 1, '?relay=nope')}`, { waitUntil: 'networkidle0' });
  assert.equal(await typed.$eval('#dt-open', (b) => b.disabled), true);
  assert.match(await typed.$eval('.alert', (p) => p.textContent), /^所选中转不可用\(不在可用的中转里\),/);
  await screens.shot(typed, 'launch-unknown-relay', 'a relay id that names no active relay');
  await typed.close();

  assert.deepEqual(w.problems(), []);
  await page.close();
});
