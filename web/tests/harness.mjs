// The console's browser-test harness: starts the build's real coord on free
// loopback ports, signs the owner up, drives a small scripted agent through
// the real agent API, launches Debian's headless Chromium through
// puppeteer-core (which downloads no browser), watches pages for errors and
// failed requests, and writes screenshots with an index page under
// build/test/screenshots/<suite>/.
//
// Environment (set by ctest): COORD_BIN, SCREENSHOT_DIR, CHROMIUM.
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import puppeteer from 'puppeteer-core';

export const coordBin = process.env.COORD_BIN || path.resolve('build/test/cmd/coord/coord');
export const screenshotRoot = process.env.SCREENSHOT_DIR || path.resolve('build/test/screenshots');
export const chromiumBin = process.env.CHROMIUM || '/usr/bin/chromium';

// n distinct loopback ports nobody listens on right now: all are held
// open until each is known, so one call never hands out a port twice.
export async function freePorts(n) {
  const servers = [];
  try {
    for (let i = 0; i < n; i++) {
      const s = net.createServer();
      servers.push(s);
      await new Promise((resolve, reject) => {
        s.on('error', reject);
        s.listen(0, '127.0.0.1', resolve);
      });
    }
    return servers.map((s) => s.address().port);
  } finally {
    await Promise.all(servers.map((s) => new Promise((r) => s.close(r))));
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls cond (a test-side condition, not the page's) until it holds; after
// ms it fails naming what was awaited.
export async function waitFor(cond, ms, what) {
  const deadline = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// A fresh database at file: a copy of the one init-db made for this coord
// binary (init-db takes seconds under the sanitizers, a copy nothing). The
// suites of a run share it beside the binary; it is made under a name of
// its own and renamed into place, so no suite copies a half-written one.
let template = '';
export function freshDB(file) {
  if (!template) {
    const st = fs.statSync(coordBin);
    const made = path.join(path.dirname(coordBin), `browser-template-${st.size}-${Math.trunc(st.mtimeMs)}.db`);
    if (!fs.existsSync(made)) {
      const tmp = `${made}.${process.pid}.tmp`;
      fs.rmSync(tmp, { force: true });
      const init = spawnSync(coordBin, ['init-db', '--db', tmp], { encoding: 'utf8' });
      if (init.status !== 0) throw new Error(`coord init-db failed: ${init.stderr}`);
      fs.renameSync(tmp, made);
      // The templates of earlier builds of the binary go.
      for (const old of fs.readdirSync(path.dirname(made))) {
        if (/^browser-template-.*\.db$/.test(old) && old !== path.basename(made)) {
          fs.rmSync(path.join(path.dirname(made), old), { force: true });
        }
      }
    }
    template = made;
  }
  fs.copyFileSync(template, file);
}

// One coord on loopback with a fresh database, a random secret and the
// owner's e-mail; `signUpOwner` registers that account through the API.
// The console is on the plain listener (`--webui-plain`) unless webuiPlain
// is false: then that listener serves the agent API's whole route table,
// "GET /download" included.
// `role` is the role file's word ("standby" for a read-only box); `seedDB`
// a database file (of another coord) copied in before the start; `secret`
// the server secret instead of a random one (for state sealed under it).
// extraArgs may be a function of the base URL (for flags naming coord's
// own address, which is known only once its port is picked).
export async function startCoord({ adminEmail = 'owner@example.test', extraArgs = [], webuiPlain = true,
  role = 'primary', seedDB = '', secret = '' } = {}) {
  const argsFor = typeof extraArgs === 'function' ? extraArgs : () => extraArgs;
  // Another process may take a free port before coord binds it: try again.
  for (let attempt = 1; ; attempt++) {
    try {
      return await startCoordOnce(adminEmail,
        (base) => (webuiPlain ? ['--webui-plain', ...argsFor(base)] : argsFor(base)), role, seedDB, secret);
    } catch (e) {
      if (attempt >= 3 || !/address already in use/.test(e.message)) throw e;
    }
  }
}

async function startCoordOnce(adminEmail, argsFor, role, seedDB, secret) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'coord-browser-'));
  const db = path.join(dir, 'coord.db');
  if (seedDB) fs.copyFileSync(seedDB, db); else freshDB(db);
  fs.writeFileSync(path.join(dir, 'role'), `${role}\n`);
  const [plain, admin, metrics, gw] = await freePorts(4);
  const addr = `127.0.0.1:${plain}`;
  const base = `http://${addr}`;
  const env = {
    ...process.env,
    COORD_DB: db,
    COORD_SECRET: secret || crypto.randomBytes(32).toString('hex'),
    COORD_ADDR: addr,
  };
  delete env.COORD_SECRETS_FILE;
  const args = ['--role-file', path.join(dir, 'role'), '--admin-email', adminEmail,
    '--admin-addr', `127.0.0.1:${admin}`, '--metrics-addr', `127.0.0.1:${metrics}`,
    '--gw-auth-addr', `127.0.0.1:${gw}`, ...argsFor(base)];
  const proc = spawn(coordBin, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const deadline = Date.now() + 60000;
  for (;;) {
    if (proc.exitCode !== null) {
      await exited;
      fs.rmSync(dir, { recursive: true, force: true });
      throw new Error(`coord exited at start (${proc.exitCode}):\n${stderr}`);
    }
    // The port was free when it was picked, but another process may bind
    // it first; then coord exits and, until it has, a request there would
    // reach that process. Ours names its listener once it is bound.
    try {
      if (stderr.includes(` listening on ${addr}\n`)) {
        const r = await fetch(`${base}/v1/derp/regions`);
        if (r.status < 500) break;
      }
    } catch { /* not answering yet */ }
    if (Date.now() > deadline) {
      proc.kill('SIGKILL');
      throw new Error(`coord did not answer within 60 s:\n${stderr}`);
    }
    await sleep(50);
  }
  return {
    base,
    adminEmail,
    dir,
    db,
    pid: proc.pid,
    stderr: () => stderr,
    // Runs SQL on the live database with the sqlite3 shell (for state the
    // console cannot set yet); returns its output.
    sql(statements) {
      const r = spawnSync('sqlite3', ['-cmd', '.timeout 5000', db, statements], { encoding: 'utf8' });
      if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`);
      return r.stdout;
    },
    // Signs the owner up (201) and returns the bearer token.
    async signUpOwner(password = crypto.randomBytes(12).toString('base64url')) {
      const r = await fetch(`${base}/v1/auth/register`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ email: adminEmail, password }),
      });
      const body = await r.json();
      return { status: r.status, token: body.token, password, body };
    },
    // SIGTERM, then SIGKILL after 10 s; the temporary directory goes.
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill('SIGTERM');
        const t = setTimeout(() => proc.kill('SIGKILL'), 10000);
        await exited;
        clearTimeout(t);
      }
      fs.rmSync(dir, { recursive: true, force: true });
      return exited;
    },
  };
}

function rawPublicKey(key) {
  return key.export({ format: 'der', type: 'spki' }).subarray(-32).toString('base64');
}

// A scripted agent: enrols devices with an auth key (signed with an
// Ed25519 machine key, as a real agent does) and reports link status,
// disconnect episodes and diagnostics results for them.
export class ScriptedAgent {
  constructor(base, ownerToken) {
    this.base = base;
    this.ownerToken = ownerToken;
  }

  async call(method, p, body, headers = {}) {
    const r = await fetch(`${this.base}${p}`, {
      method,
      headers: { 'Content-Type': 'application/json', ...headers },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    let json;
    try { json = text ? JSON.parse(text) : undefined; } catch { json = undefined; }
    return { status: r.status, json, text };
  }

  async authKey() {
    const r = await this.call('POST', '/v1/auth-keys', { reusable: false, expiresInSeconds: 3600 },
      { Authorization: `Bearer ${this.ownerToken}` });
    if (r.status !== 200 && r.status !== 201) throw new Error(`auth key: ${r.status} ${r.text}`);
    return r.json.key;
  }

  // Enrols one device; returns {id, token, publicKey, virtualIP, status}.
  async enrol(hostname, os = 'linux') {
    const key = await this.authKey();
    const machine = crypto.generateKeyPairSync('ed25519');
    const wg = crypto.generateKeyPairSync('x25519');
    const mk = rawPublicKey(machine.publicKey);
    const pub = rawPublicKey(wg.publicKey);
    const scope = `authkey:${key.split('-')[1]}`;
    const now = Math.floor(Date.now() / 1000);
    const field = (s) => `${s.length}:${s}`;
    const payload = field(mk) + field(scope) + field(pub) + field(String(now));
    const proof = crypto.sign(null, Buffer.from(payload), machine.privateKey).toString('base64');
    const r = await this.call('POST', '/v1/auth/register-device-with-key', {
      authKey: key, publicKey: pub, hostname, os, machineKey: mk, machineKeyProof: proof,
      issuedAt: new Date(now * 1000).toISOString().replace(/\.\d+Z$/, 'Z'),
    });
    if (r.status !== 200 && r.status !== 201) throw new Error(`enrol ${hostname}: ${r.status} ${r.text}`);
    return { status: r.status, id: r.json.device.id, token: r.json.token, publicKey: pub, virtualIP: r.json.device.virtualIP };
  }

  deviceHeaders(dev) {
    return { Authorization: `Bearer ${dev.token}`, 'X-Device-Id': dev.id };
  }

  async reportLinkStatus(dev, peer, link = {}) {
    return this.call('POST', `/v1/devices/${dev.id}/link-status`, {
      links: [{ peerPublicKey: peer.publicKey, mode: 'direct', rxBytes: 1000, txBytes: 2000,
        endpoint: '192.0.2.10:41641', linkState: 'good', directRttMs: 12, ...link }],
    }, this.deviceHeaders(dev));
  }

  async reportEpisode(dev, peer, episode = {}) {
    const started = new Date(Date.now() - 60000).toISOString();
    return this.call('POST', `/v1/devices/${dev.id}/disconnect-episodes`, {
      episodes: [{ id: crypto.randomUUID(), subject: 'peer', peerPublicKey: peer.publicKey, startedAt: started,
        endedAt: new Date().toISOString(), durationSec: 60, recovered: true, trigger: 'probe_loss',
        recoveryNote: 'handshake resumed', samples: [], ...episode }],
    }, this.deviceHeaders(dev));
  }

  // A device-terminal status: by default a running helper whose owner
  // user is alice, alice and bob eligible.
  async reportDevTermStatus(dev, status = {}) {
    return this.call('POST', `/v1/devices/${dev.id}/terminal-status`, {
      v: 1, supported: true, listener: 'ok', helper: 'running', helperProto: 3, effectiveOwnerUser: 'alice',
      clockOffsetSec: 0, eligibleUsers: ['alice', 'bob'], localHardening: 'ok', ...status,
    }, this.deviceHeaders(dev));
  }

  async reportDiagResult(dev, result = {}) {
    return this.call('POST', `/v1/devices/${dev.id}/diag-results`, {
      results: [{ requestId: crypto.randomUUID(), action: 'get_state', output: '{}', error: '',
        completedAt: new Date().toISOString(), ...result }],
    }, this.deviceHeaders(dev));
  }
}

export async function launchBrowser() {
  return puppeteer.launch({
    executablePath: chromiumBin,
    headless: true,
    // Root in CI containers cannot use Chromium's sandbox.
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run', '--lang=zh-CN'],
  });
}

// What htmx marks while it puts an answer in: the target being swapped,
// the swapped elements until they settle, the new content until its load
// task ran.
const UNSETTLED = '.htmx-swapping, .htmx-settling, .htmx-added';

// Waits until htmx has finished putting in every answer. It swaps the new
// content in first and only when it settles (20 ms later, more on a busy
// machine) binds the content's hx- attributes, runs its load handlers (the
// console's htmx.onLoad hooks: fold buttons, painting, humanised numbers,
// restored picks), gives elements it kept by id their new class and style,
// and fires htmx:afterSettle. Until then a control that came with the
// answer does nothing when clicked (a form of it submits natively), and
// what those handlers do is not there yet. Call it after waiting for a
// swap's text, before clicking into the new content or reading what its
// load handlers do.
export function settled(page, timeout = 10000) {
  return page.waitForFunction((sel) => !document.querySelector(sel), { timeout }, UNSETTLED);
}

// fn(...args) run in the page at a moment htmx has no answer half put in:
// one look-up and read in a region that a poll may swap at any time, so the
// value is never that of content whose load handlers have not run yet.
export async function settledRead(page, fn, ...args) {
  const read = await page.waitForFunction(
    `!document.querySelector(${JSON.stringify(UNSETTLED)}) && { value: (${fn})(...${JSON.stringify(args)}) }`,
    { timeout: 10000 });
  return (await read.jsonValue()).value;
}

// Clicks what matches in a region that the page swaps whole on its own
// (a poll, or a refresh the test itself set off): an element found just
// before a swap is gone by the click, and then the one there now is clicked.
// Each try waits for the swaps to settle first, so the control clicked is
// one htmx has bound.
export async function clickSwapped(page, selector) {
  for (let tries = 1; ; tries++) {
    try {
      await settled(page);
      return await page.click(selector);
    } catch (err) {
      if (tries === 5 || !/detached|not clickable/i.test(err.message)) throw err;
    }
  }
}

// Picks value in the select that matches, as page.select does, looked up
// and changed in one step: a select found just before its region is swapped
// would take the pick detached, where the page never sees it.
export async function selectSwapped(page, selector, value) {
  await page.$eval(selector, (sel, value) => {
    sel.value = value;
    sel.dispatchEvent(new Event('input', { bubbles: true }));
    sel.dispatchEvent(new Event('change', { bubbles: true }));
  }, value);
}

// Records page errors, dialogs (dismissed), failed requests and answers of
// 400 and more that the suite did not announce; `problems()` lists them.
// The browser's own favicon request is not the page's and is left out.
export function watch(page, { allowStatus = () => false } = {}) {
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('dialog', async (d) => {
    problems.push(`dialog ${d.type()}: ${d.message()}`);
    await d.dismiss().catch(() => {});
  });
  page.on('requestfailed', (r) => new URL(r.url()).pathname !== '/favicon.ico' && problems.push(`request failed: ${r.method()} ${r.url()} ${r.failure()?.errorText}`));
  page.on('response', (r) => {
    if (new URL(r.url()).pathname === '/favicon.ico') return;
    if (r.status() >= 400 && !allowStatus(r)) problems.push(`answer ${r.status()}: ${r.request().method()} ${r.url()}`);
  });
  return { problems: () => problems.slice() };
}

// axe-core's checker, evaluated into a page through the DevTools protocol
// (the console's Content-Security-Policy does not apply to that).
const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// The accessibility violations of impact serious or critical on the page
// as it stands, one line each: the rule, its impact and the elements.
export async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.slice(0, 5).map((n) => n.target.join(' ')),
        why: (v.nodes[0].any[0] || v.nodes[0].all[0] || v.nodes[0].none[0] || {}).message || '' }));
  });
  return found.map((v) => `${v.id} (${v.impact}): ${v.nodes.join(', ')} — ${v.why}`);
}

// Screenshots of one suite and the index pages that show them. Every
// screenshot checks the page with axe first: a serious or critical
// violation fails the step.
export class Screens {
  constructor(suite) {
    this.suite = suite;
    this.dir = path.join(screenshotRoot, suite);
    fs.rmSync(this.dir, { recursive: true, force: true });
    fs.mkdirSync(this.dir, { recursive: true });
    this.steps = [];
  }

  // The whole page unless fullPage is false (the viewport only: a long
  // list costs seconds to capture whole).
  async shot(page, step, note = '', { fullPage = true } = {}) {
    if (!/^[a-z0-9][a-z0-9-]*$/.test(step)) throw new Error(`step name ${step}`);
    await page.screenshot({ path: path.join(this.dir, `${step}.png`), fullPage });
    this.steps.push({ step, note, url: page.url() });
    this.writeIndex();
    const violations = await axeViolations(page);
    if (violations.length) throw new Error(`accessibility of ${this.suite}/${step}:\n  ${violations.join('\n  ')}`);
  }

  writeIndex() {
    const esc = (s) => String(s).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
    const items = this.steps.map(({ step, note, url }) =>
      `<figure><figcaption><b>${esc(step)}</b> ${esc(note)} <code>${esc(url)}</code></figcaption>` +
      `<a href="${esc(step)}.png"><img src="${esc(step)}.png" width="640"></a></figure>`).join('\n');
    fs.writeFileSync(path.join(this.dir, 'index.html'),
      `<!DOCTYPE html><meta charset="utf-8"><title>${esc(this.suite)}</title>` +
      `<h1>${esc(this.suite)}</h1>\n${items}\n`);
    // The top index lists every suite that has one.
    const suites = fs.readdirSync(screenshotRoot, { withFileTypes: true })
      .filter((d) => d.isDirectory() && fs.existsSync(path.join(screenshotRoot, d.name, 'index.html')))
      .map((d) => d.name).sort();
    fs.writeFileSync(path.join(screenshotRoot, 'index.html'),
      '<!DOCTYPE html><meta charset="utf-8"><title>console screenshots</title><h1>console screenshots</h1>\n<ul>' +
      suites.map((s) => `<li><a href="${esc(s)}/index.html">${esc(s)}</a></li>`).join('') + '</ul>\n');
  }
}
