// The shared client script and the polling gate in Chromium, on small
// fixture pages: a loopback server renders the console's overlay host
// around each page body, serves the scripts byte for byte from the source
// tree and answers the requests the pages make. The real coord serves the
// same two files through its embedded static handler.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import zlib from 'node:zlib';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, Screens, settled, startCoord, watch } from './harness.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const staticDir = path.resolve(here, '../../internal/webui/static/v2');
const htmxFile = path.resolve(here, '../node_modules/htmx.org/dist/htmx.min.js');
// Chromium reports a fetch answered 204 as a failed request
// (net::ERR_ABORTED) although the page gets its answer.
const realProblems = (w) => w.problems().filter((p) => !/^request failed: .* net::ERR_ABORTED$/.test(p));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const NET_ERROR = '网络错误:请求没有送达,请检查网络后重试';

// The overlay host as the console shell renders it around a page body.
function shellPage(content, { collapsed = false, cls = 'board', head = '' } = {}) {
  return `<!DOCTYPE html><html lang="zh"><head><meta charset="utf-8"><title>fixture</title>
<style>
body{font-family:"WenQuanYi Micro Hei",sans-serif;margin:0}
.shell{display:flex;min-height:100vh}.sidebar{width:180px;background:#eef}.shell.collapsed .sidebar{width:48px}
.shell.collapsed .nav-label{display:none}.content{flex:1;padding:12px}
.toast{position:fixed;right:16px;bottom:16px;background:#222;color:#fff;padding:8px 14px;border-radius:6px}
.toast[data-kind=danger]{background:#b00020}.toast[data-kind=warn]{background:#8a5200}
.danger{color:#b00020}.warn{color:#8a5200}button.danger{background:#b00020;color:#fff}
.tall{height:4000px}
</style>${head}
<script src="/ui/static/v2/htmx.min.js"></script><script src="/ui/static/v2/poll-gate.js"></script></head>
<body class="${cls}" data-csrf="tok-123" hx-headers='{"X-CSRF-Token":"tok-123"}'>
<div class="shell${collapsed ? ' collapsed' : ''}">
<aside class="sidebar" id="sidebar"><nav>
<a class="nav-item" href="/ui/devices"><span class="nav-icon">▣</span><span class="nav-label">设备</span></a>
<a class="nav-item" href="/ui/board"><span class="nav-icon">✉</span><span class="nav-label">留言板</span></a>
</nav><button type="button" class="nav-collapse" data-nav-toggle><span class="nav-label">收起</span></button>
<details class="acct" id="account-menu"><summary>owner</summary><a href="/ui/account">账户管理</a></details>
</aside>
<main class="content" id="content">${content}</main></div>
<div class="overlay-host" id="overlay-host">
<div class="rowmenu-mask" id="rowmenu-mask" hidden></div><div class="rowmenu-pop" id="rowmenu-pop" hidden></div>
<aside class="drawer" id="device-drawer" aria-label="设备详情" hidden></aside>
<div class="toast" id="toast" role="status" aria-live="polite"></div>
<dialog class="dlg" id="confirm-dialog"><h2 class="dlg-title"></h2><div class="dlg-body"></div>
<div class="dlg-actions"><button type="button" data-dlg-cancel>取消</button><button type="button" class="primary" data-dlg-ok>确认</button></div></dialog>
<dialog class="dlg" id="note-dialog"><h2 class="dlg-title">备注 <span data-dlg-host></span></h2>
<input name="note" type="text" maxlength="128" placeholder="如:客厅的小电视"><p class="hint">最多 128 字,仅你可见。</p>
<p class="err" data-dlg-err hidden></p>
<div class="dlg-actions"><button type="button" data-dlg-cancel>取消</button><button type="button" class="primary" data-dlg-ok>保存</button></div></dialog>
</div><script src="/ui/static/v2/app.js"></script></body></html>`;
}

const pages = {
  gate: () => shellPage(`<div class="tall"><div hx-get="/ui/board/messages" hx-trigger="every 200ms" hx-swap="none"></div>
<button id="click" hx-get="/ui/board/click" hx-swap="none">点我</button></div>`),
  toast: () => shellPage('<button id="post" hx-post="/ui/board" hx-swap="none" data-toast="留言已发布">发布</button>'),
  board: () => shellPage(`<ul>
<li>第一条 <button id="del-own" hx-post="/ui/board/1/delete" hx-swap="none" hx-confirm="确认删除这条留言?" data-cf-title="删除留言" data-cf-ok="删除" data-cf-danger data-toast="留言已删除">删除</button></li>
<li>第二条 <button id="del-other" hx-post="/ui/board/2/delete" hx-swap="none" hx-confirm="确认删除这条留言?" data-cf-title="删除留言" data-cf-ok="删除" data-cf-danger data-toast="留言已删除">删除</button></li>
<li>第三条 <button id="plain-confirm" hx-post="/ui/board/3/delete" hx-swap="none" hx-confirm="真的?">删除</button></li>
</ul>`),
  expired: () => shellPage('<button id="post" hx-post="/ui/board/expired" hx-swap="none" data-toast="留言已发布">发布</button>'),
  detached: () => shellPage(`<div id="region">
<button id="slow" hx-post="/ui/slow?trigger=itemChanged" hx-swap="none">慢</button>
<button id="slow-cancel" hx-post="/ui/slow?trigger=itemChanged" hx-swap="none">慢</button>
<button id="slow-fail" hx-post="/ui/slow?status=500" hx-swap="none">慢</button></div>`),
  errors: () => shellPage(`<button class="note-edit" data-id="d 1" data-host="laptop-a" data-note="旧备注" data-note-base="/ui/devices/">编辑备注</button>
<div id="dropper" hx-get="/ui/drop" hx-trigger="every 150ms" hx-swap="none"></div>
<div id="changed" hx-get="/ui/drop" hx-trigger="thingsChanged from:body" hx-swap="none"></div>
<button id="drop" hx-post="/ui/drop" hx-swap="none">发送</button>`),
  bulk: (q) => shellPage(`<section id="devices" data-reauth-expires-in="${Number(q.get('reauth') || 0)}"><table>
${[['a', 'laptop-a', 'data-online data-may-delete'], ['b', '本机', 'data-self data-online'], ['c', 'server-c', 'data-online data-may-delete'], ['d', 'nas-d', 'data-may-delete'], ['e', '共享的', 'data-shared']]
    .map(([id, name, marks]) => `<tr data-dev-id="${id}" data-name="${name}" ${marks}><td><input class="dev-tick" type="checkbox" value="${id}"></td><td>${name}</td></tr>`).join('\n')}
</table></section>
<div class="bulkbar" id="bulkbar">已选 <span data-bulk-count>0</span> 台 <button type="button" data-bulk="kick">踢下线</button><button type="button" data-bulk="delete">删除</button></div>`, { cls: 'devices' }),
  layout: () => shellPage(`<section id="ops"><div data-collapsible data-note="关于本页"><p>说明文字</p></div>
<div id="wrap"><table class="foldable"><thead><tr><th>设备</th><th>状态</th></tr></thead>
<tbody><tr id="r1"><td>laptop</td><td>在线</td></tr><tr id="r2"><td>nas</td><td>离线</td></tr></tbody></table></div>
<button id="reload" hx-get="/ui/fold-table" hx-target="#wrap" hx-swap="innerHTML">刷新</button></section>`),
};
const foldTable = `<table class="foldable"><thead><tr><th>设备</th><th>状态</th></tr></thead>
<tbody><tr id="r1"><td>laptop</td><td>在线</td></tr><tr id="r2"><td>nas</td><td>离线</td></tr></tbody></table>`;

// The fixture server: pages under /ui/fixture/<name>, the scripts under
// /ui/static/v2/, and the endpoints the pages call. Every request is logged
// with its arrival time (ms, monotonic), method, path, headers and body.
function startFixture() {
  const log = [];
  const handlers = {};
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', async () => {
      const url = new URL(req.url, 'http://x');
      const entry = { t: performance.now(), method: req.method, path: url.pathname, query: url.searchParams, headers: req.headers, body };
      log.push(entry);
      if (url.pathname.startsWith('/ui/static/v2/')) {
        const name = url.pathname.slice('/ui/static/v2/'.length);
        const file = name === 'htmx.min.js' ? htmxFile : ['app.js', 'poll-gate.js'].includes(name) ? path.join(staticDir, name) : null;
        if (!file) { res.writeHead(404); return res.end(); }
        res.writeHead(200, { 'Content-Type': 'text/javascript; charset=utf-8' });
        return res.end(fs.readFileSync(file));
      }
      if (url.pathname.startsWith('/ui/fixture/')) {
        const page = pages[url.pathname.slice('/ui/fixture/'.length)];
        if (!page) { res.writeHead(404); return res.end(); }
        const collapsed = /(?:^|;\s*)sidebar_collapsed=1(?:;|$)/.test(req.headers.cookie || '');
        const html = page(url.searchParams);
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        return res.end(collapsed ? html.replace('<div class="shell">', '<div class="shell collapsed">') : html);
      }
      if (url.pathname === '/favicon.ico') { res.writeHead(204); return res.end(); }
      const h = handlers[`${req.method} ${url.pathname}`];
      if (!h) { res.writeHead(204); return res.end(); }
      await h(req, res, entry);
      return undefined;
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    base: `http://127.0.0.1:${server.address().port}`,
    log,
    handlers,
    requests: (method, p) => log.filter((e) => e.method === method && e.path === p),
    close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  })));
}

function reply(res, status, headers = {}, text = '') {
  res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', ...headers });
  res.end(text);
}

// Records every show and hide of the toast with in-page times, so its
// durations are measured where the timers run.
async function watchToast(page) {
  await page.evaluate(() => {
    const t = document.getElementById('toast');
    window.__toasts = [];
    new MutationObserver(() => {
      const last = window.__toasts[window.__toasts.length - 1];
      if (!t.hidden && (!last || last.hiddenAt != null || last.text !== t.textContent)) {
        window.__toasts.push({ text: t.textContent, kind: t.getAttribute('data-kind'), shownAt: performance.now(), hiddenAt: null });
      } else if (t.hidden && last && last.hiddenAt == null) {
        last.hiddenAt = performance.now();
      }
    }).observe(t, { attributes: true, childList: true, characterData: true, subtree: true });
  });
}
const toasts = (page) => page.evaluate(() => window.__toasts);
async function waitFor(page, fn, arg, timeout = 8000) {
  await page.waitForFunction(fn, { timeout, polling: 20 }, arg);
}
const toastText = (page) => page.$eval('#toast', (t) => (t.hidden ? null : { text: t.textContent, kind: t.getAttribute('data-kind') }));
async function until(cond, timeout = 8000) {
  const end = Date.now() + timeout;
  while (!cond()) {
    if (Date.now() > end) throw new Error('condition not met in time');
    await sleep(20);
  }
}

let browser;
let fx;
const screens = new Screens('clientscript');

// One test at a time: the gate and the toast timings are measured.
describe('shared client script', () => {
  before(async () => {
    browser = await launchBrowser();
    fx = await startFixture();
  });
  after(async () => {
    await browser?.close();
    await fx?.close();
  });

  test('coord serves both scripts from its embedded files', async () => {
    const coord = await startCoord();
    try {
      let raw = 0;
      let compressed = 0;
      for (const name of ['app.js', 'poll-gate.js']) {
        const r = await fetch(`${coord.base}/ui/static/v2/${name}`);
        assert.equal(r.status, 200, name);
        assert.equal(r.headers.get('content-type'), 'text/javascript; charset=utf-8');
        const bytes = Buffer.from(await r.arrayBuffer());
        assert.ok(bytes.equals(fs.readFileSync(path.join(staticDir, name))), `${name} served byte for byte`);
        raw += bytes.length;
        compressed += zlib.gzipSync(bytes, { level: 9 }).length;
      }
      // The size budget of the two files, reported for the record.
      console.log(`app.js + poll-gate.js: ${raw} bytes raw, ${compressed} bytes gzip -9`);
    } finally {
      await coord.stop();
    }
  });

  test('a poll tick waits while the wheel turns; a click goes through', async () => {
    const page = await browser.newPage();
    const w = watch(page);
    await page.goto(`${fx.base}/ui/fixture/gate`, { waitUntil: 'load' });
    const polls = () => fx.log.filter((e) => e.path === '/ui/board/messages');
    await until(() => polls().length >= 2);
    await page.mouse.move(200, 200);
    const start = performance.now();
    let clicked = false;
    let last = start;
    // Each wheel event, by when it was sent and when the page had it.
    const wheels = [];
    while (performance.now() - start < 2000) {
      const sent = performance.now();
      await page.mouse.wheel({ deltaY: 40 });
      last = performance.now();
      wheels.push({ sent, had: last });
      if (!clicked && last - start > 1000) {
        clicked = true;
        await page.evaluate(() => htmx.trigger(document.getElementById('click'), 'click'));
      }
      await sleep(Math.max(0, 100 - (performance.now() - last)));
    }
    // A tick already on its way when the first wheel event came may land,
    // and so may one after a longer pause of the wheel than the gate holds
    // for (a loaded machine can stall this loop): held is a poll that came
    // well within the hold after a wheel event the page surely had.
    const heldAt = (t) => {
      const before = wheels.filter((w) => w.had < t);
      return before.length > 0 && t - before[before.length - 1].sent < 400;
    };
    const during = polls().filter((e) => e.t > start + 60 && e.t <= last && heldAt(e.t));
    assert.deepEqual(during.map((e) => Math.round(e.t - start)), [], 'no poll while scrolling');
    assert.equal(fx.requests('GET', '/ui/board/click').length, 1, 'the click went through');
    // The first tick after the 450 ms hold comes within one 200 ms period
    // of it; the bound leaves a loaded machine's late timers three times that.
    await until(() => polls().some((e) => e.t > last), 10000);
    const resumed = polls().find((e) => e.t > last).t - last;
    assert.ok(resumed < 2000, `polls resume ${resumed} ms after the last wheel`);
    assert.deepEqual(w.problems(), []);
    await page.close();
  });

  test('toasts: a success 2.4 s, a notice without kind 5 s, one of kind ok 2.4 s', async () => {
    fx.handlers['POST /ui/board'] = (req, res) => reply(res, 204, { 'HX-Trigger': 'messagesChanged' });
    const run = async (act) => {
      const page = await browser.newPage();
      await page.goto(`${fx.base}/ui/fixture/toast`, { waitUntil: 'load' });
      await watchToast(page);
      await act(page);
      await waitFor(page, () => window.__toasts.length > 0 && window.__toasts[0].hiddenAt != null, undefined, 9000);
      const [t] = await toasts(page);
      await page.close();
      return t;
    };
    const [posted, plain, ok] = await Promise.all([
      run(async (page) => {
        await page.click('#post');
        await waitFor(page, () => window.__toasts.length > 0);
        await screens.shot(page, 'toast-posted', 'a board post: 留言已发布');
      }),
      run((page) => page.evaluate(() => htmx.trigger(document.body, 'v2Notice', { msg: '没有种类的通知' }))),
      run((page) => page.evaluate(() => htmx.trigger(document.body, 'v2Notice', { msg: '好了', kind: 'ok' }))),
    ]);
    assert.equal(posted.text, '留言已发布');
    assert.equal(posted.kind, null);
    assert.equal(plain.kind, 'warn');
    assert.equal(ok.kind, null);
    // A timer fires late on a loaded machine, never early: each toast stays
    // at least its time, and less than a second more, which keeps 2.4 s
    // and 5 s well apart.
    const within = (t, ms) => {
      const shown = t.hiddenAt - t.shownAt;
      assert.ok(shown >= ms - 100 && shown < ms + 1000, `${t.text}: ${Math.round(shown)} ms, want ${ms}`);
    };
    within(posted, 2400);
    within(plain, 5000);
    within(ok, 2400);
  });

  test('a held delete: the styled dialog, Esc sends nothing, OK sends, a refusal is a danger toast', async () => {
    fx.handlers['POST /ui/board/1/delete'] = (req, res) => reply(res, 204, { 'HX-Trigger': 'messagesChanged' });
    fx.handlers['POST /ui/board/2/delete'] = (req, res) => reply(res, 403, {}, 'forbidden\n');
    fx.handlers['POST /ui/board/3/delete'] = (req, res) => reply(res, 204);
    const page = await browser.newPage();
    const w = watch(page, { allowStatus: (r) => r.status() === 403 });
    await page.goto(`${fx.base}/ui/fixture/board`, { waitUntil: 'load' });
    await watchToast(page);
    const dialog = () => page.$eval('#confirm-dialog', (d) => ({
      open: d.open,
      title: d.querySelector('.dlg-title').textContent,
      body: d.querySelector('.dlg-body').textContent,
      ok: d.querySelector('[data-dlg-ok]').textContent,
      danger: d.querySelector('[data-dlg-ok]').classList.contains('danger'),
      busy: window.v2Busy,
    }));

    await page.click('#del-own');
    assert.deepEqual(await dialog(), { open: true, title: '删除留言', body: '确认删除这条留言?', ok: '删除', danger: true, busy: true });
    await screens.shot(page, 'confirm-dialog', 'the styled confirmation of a delete');
    await page.keyboard.press('Escape');
    await waitFor(page, () => !document.getElementById('confirm-dialog').open && !window.v2Busy);
    await sleep(200);
    assert.equal(fx.requests('POST', '/ui/board/1/delete').length, 0, 'Esc sends nothing');

    await page.click('#del-own');
    await page.click('#confirm-dialog [data-dlg-ok]');
    await waitFor(page, () => !document.getElementById('toast').hidden);
    assert.deepEqual(await toastText(page), { text: '留言已删除', kind: null });
    const [sent] = fx.requests('POST', '/ui/board/1/delete');
    assert.equal(sent.headers['x-csrf-token'], 'tok-123');
    assert.equal((await dialog()).busy, false);

    await page.click('#del-other');
    await page.click('#confirm-dialog [data-dlg-ok]');
    await waitFor(page, () => document.getElementById('toast').textContent === 'forbidden');
    assert.deepEqual(await toastText(page), { text: 'forbidden', kind: 'danger' });
    await screens.shot(page, 'toast-forbidden', 'deleting another member\'s message');

    // Without data-cf-* the dialog shows its defaults; cancel drops the request.
    await page.click('#plain-confirm');
    const d = await dialog();
    assert.deepEqual([d.title, d.body, d.ok, d.danger], ['确认操作', '真的?', '确认', false]);
    await page.click('#confirm-dialog [data-dlg-cancel]');
    await sleep(200);
    assert.equal(fx.requests('POST', '/ui/board/3/delete').length, 0);
    assert.equal((await dialog()).busy, false);
    assert.deepEqual(w.problems(), []);
    await page.close();
  });

  test('an ended session follows HX-Redirect to the login page and shows no toast', async () => {
    let release;
    const held = new Promise((r) => { release = r; });
    fx.handlers['POST /ui/board/expired'] = (req, res) => reply(res, 401, { 'HX-Redirect': '/ui/login?next=%2Fui%2Fboard' }, '请先登录\n');
    fx.handlers['GET /ui/login'] = async (req, res) => {
      await held;
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!DOCTYPE html><meta charset="utf-8"><title>登录</title><p>login');
    };
    const page = await browser.newPage();
    await page.goto(`${fx.base}/ui/fixture/expired`, { waitUntil: 'load' });
    await watchToast(page);
    // The old page stays while the login page loads; it tries two toasts
    // then and reports what showed (the test cannot evaluate in a page
    // that is navigating).
    await page.evaluate(() => {
      document.body.addEventListener('htmx:beforeOnLoad', () => setTimeout(() => {
        htmx.trigger(document.body, 'v2Notice', { msg: '不该出现', kind: 'danger' });
        window.v2.toast('也不该出现');
        navigator.sendBeacon('/ui/beacon', JSON.stringify({ hidden: document.getElementById('toast').hidden, toasts: window.__toasts }));
      }, 50));
    });
    const nav = page.waitForNavigation();
    try {
      // A DOM click: under load the pointer click can land before the page
      // has settled and then sends nothing.
      await page.$eval('#post', (b) => b.click());
      // Either may reach the server first; a loaded machine can take a while.
      await until(() => fx.requests('POST', '/ui/beacon').length === 1 && fx.requests('GET', '/ui/login').length === 1, 20000);
      assert.deepEqual(JSON.parse(fx.requests('POST', '/ui/beacon')[0].body), { hidden: true, toasts: [] });
    } finally {
      release();
      await nav;
    }
    assert.equal(new URL(page.url()).pathname + new URL(page.url()).search, '/ui/login?next=%2Fui%2Fboard');
    await page.close();
  });

  test('events of a detached issuer reach the body, each with its twin; cancelling cancels', async () => {
    const gates = [];
    fx.handlers['POST /ui/slow'] = async (req, res, e) => {
      await new Promise((r) => gates.push(r));
      const status = Number(e.query.get('status') || 204);
      const trigger = e.query.get('trigger');
      reply(res, status, trigger ? { 'HX-Trigger': trigger } : {}, status >= 400 ? '服务端出错' : '');
    };
    const page = await browser.newPage();
    const w = watch(page, { allowStatus: (r) => r.status() === 500 });
    await page.goto(`${fx.base}/ui/fixture/detached`, { waitUntil: 'load' });
    await watchToast(page);
    await page.evaluate(() => {
      window.__seen = [];
      for (const n of ['itemChanged', 'item-changed', 'htmx:afterRequest', 'htmx:after-request', 'htmx:afterOnLoad', 'htmx:responseError']) {
        document.body.addEventListener(n, (e) => window.__seen.push(`${e.detail.elt.id} ${n}`));
      }
      document.body.addEventListener('htmx:before-on-load', (e) => { if (e.detail.elt.id === 'slow-cancel') e.preventDefault(); });
    });
    const fire = async (id) => {
      await page.evaluate((i) => {
        htmx.trigger(document.getElementById(i), 'click');
      }, id);
      await until(() => gates.length === 1);
      await page.evaluate((i) => document.getElementById(i).remove(), id);
      gates.shift()();
    };
    await fire('slow');
    await waitFor(page, () => window.__seen.includes('slow htmx:afterOnLoad'));
    await fire('slow-cancel');
    await waitFor(page, () => window.__seen.includes('slow-cancel htmx:afterOnLoad'));
    await fire('slow-fail');
    await waitFor(page, () => !document.getElementById('toast').hidden);
    const seen = await page.evaluate(() => window.__seen);
    assert.deepEqual(seen.filter((s) => s.startsWith('slow ')),
      ['slow itemChanged', 'slow item-changed', 'slow htmx:afterRequest', 'slow htmx:after-request', 'slow htmx:afterOnLoad']);
    // Its before-on-load was cancelled on the body: htmx handled nothing of the answer.
    assert.ok(!seen.includes('slow-cancel itemChanged'), seen.join(', '));
    assert.ok(seen.includes('slow-fail htmx:responseError'));
    assert.deepEqual(await toastText(page), { text: '服务端出错', kind: 'danger' });
    assert.deepEqual(w.problems(), []);
    await page.close();
  });

  test('errors land in the open dialog; a lost answer toasts except for background refreshes', async () => {
    const answers = [
      (res) => reply(res, 503, {}, '此 coord 为只读 standby,写操作已禁用\n'),
      (res) => { res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }); res.end('<span class="bad">备注太长</span>'); },
      (res) => reply(res, 204, { 'HX-Trigger': 'noteChanged' }),
    ];
    fx.handlers['POST /ui/devices/d%201/note'] = (req, res) => answers.shift()(res);
    const drop = (req) => req.socket.destroy();
    fx.handlers['GET /ui/drop'] = drop;
    fx.handlers['POST /ui/drop'] = drop;
    const page = await browser.newPage();
    const w = watch(page, { allowStatus: (r) => r.status() === 503 });
    await page.goto(`${fx.base}/ui/fixture/errors`, { waitUntil: 'load' });
    await watchToast(page);
    const state = () => page.evaluate(() => {
      const d = document.getElementById('note-dialog');
      const err = d.querySelector('[data-dlg-err]');
      return { open: d.open, host: d.querySelector('[data-dlg-host]').textContent, note: d.querySelector('input').value,
        err: err.hidden ? null : err.textContent, toasts: window.__toasts.length };
    });

    await page.click('.note-edit');
    assert.deepEqual(await state(), { open: true, host: 'laptop-a', note: '旧备注', err: null, toasts: 0 });
    // The poll against a dropping endpoint runs all the while and says nothing.
    await page.evaluate(() => { document.querySelector('#note-dialog input').value = '新备注'; });
    await page.click('#note-dialog [data-dlg-ok]');
    await waitFor(page, () => !document.querySelector('#note-dialog [data-dlg-err]').hidden);
    assert.deepEqual(await state(), { open: true, host: 'laptop-a', note: '新备注', err: '此 coord 为只读 standby,写操作已禁用', toasts: 0 });
    await screens.shot(page, 'note-dialog-503', 'a 503 written into the note dialog');
    const [post] = fx.requests('POST', '/ui/devices/d%201/note');
    assert.equal(post.body, 'note=%E6%96%B0%E5%A4%87%E6%B3%A8');
    assert.equal(post.headers['x-csrf-token'], 'tok-123');

    await page.click('#note-dialog [data-dlg-ok]');
    await waitFor(page, () => document.querySelector('#note-dialog [data-dlg-err]').textContent === '备注太长');
    assert.equal((await state()).open, true);
    await page.click('#note-dialog [data-dlg-ok]');
    await waitFor(page, () => !document.getElementById('note-dialog').open);
    assert.deepEqual(await toastText(page), { text: '备注已保存', kind: null });
    assert.equal(await page.evaluate(() => window.v2Busy), false);

    await until(() => fx.requests('GET', '/ui/drop').length >= 3);
    await page.evaluate(() => htmx.trigger(document.body, 'thingsChanged'));
    await sleep(300);
    assert.deepEqual((await toasts(page)).map((t) => t.text), ['备注已保存'], 'background refreshes fail quietly');
    await page.click('#drop');
    await waitFor(page, (m) => document.getElementById('toast').textContent === m, NET_ERROR);
    assert.deepEqual(await toastText(page), { text: NET_ERROR, kind: 'danger' });
    assert.deepEqual(w.problems().filter((p) => !p.includes('/ui/drop')), []);
    await page.close();
  });

  test('bulk kick skips the own device and sends one request after another', async () => {
    let kicking = 0;
    let overlap = false;
    for (const id of ['a', 'c']) {
      fx.handlers[`POST /ui/admin/devices/${id}/kick`] = (req, res) => {
        overlap ||= kicking++ > 0;
        setTimeout(() => { kicking--; reply(res, 204); }, 100);
      };
    }
    const page = await browser.newPage();
    const w = watch(page);
    await page.goto(`${fx.base}/ui/fixture/bulk?reauth=600`, { waitUntil: 'load' });
    await watchToast(page);
    await page.evaluate(() => document.body.addEventListener('devicesChanged', () => { window.__changed = (window.__changed || 0) + 1; }));
    for (const id of ['a', 'b', 'c']) await page.click(`input.dev-tick[value=${id}]`);
    assert.equal(await page.$eval('[data-bulk-count]', (e) => e.textContent), '3');
    await page.click('[data-bulk=kick]');
    assert.deepEqual(await toastText(page), { text: '已跳过 1 台本机或共享进来的设备', kind: 'danger' });
    const body = await page.$eval('#confirm-dialog', (d) => ({
      title: d.querySelector('.dlg-title').textContent,
      lines: Array.from(d.querySelectorAll('.dlg-body p'), (p) => p.textContent),
      password: !!d.querySelector('input[type=password]'),
      ok: d.querySelector('[data-dlg-ok]').textContent,
    }));
    assert.deepEqual(body, { title: '批量踢下线', lines: ['踢下线选中的 2 台设备?它们需重新登录。', '\u00a0', '其中 2 台在线,确认后会立即断开:laptop-a、server-c'], password: false, ok: '踢下线' });
    await screens.shot(page, 'bulk-kick-confirm', 'bulk kick of two devices (the own one skipped)');
    await page.click('#confirm-dialog [data-dlg-ok]');
    await waitFor(page, () => document.getElementById('toast').textContent === '已对 2 台设备踢下线');
    for (const p of ['/ui/admin/devices/a/kick', '/ui/admin/devices/c/kick']) {
      const [r] = fx.requests('POST', p);
      assert.equal(r.headers['x-bulk-op'], '1', p);
      assert.equal(r.headers['x-csrf-token'], 'tok-123', p);
    }
    assert.equal(fx.requests('POST', '/ui/admin/devices/b/kick').length, 0);
    assert.equal(overlap, false, 'never two at once');
    assert.deepEqual(await page.$$eval('input.dev-tick', (b) => b.filter((x) => x.checked).map((x) => x.value)), []);
    assert.equal(await page.evaluate(() => [window.__changed, window.v2Busy].join()), '1,false');

    // Only the own and the shared device: nothing to do.
    for (const id of ['b', 'e']) await page.click(`input.dev-tick[value=${id}]`);
    await page.click('[data-bulk=kick]');
    assert.deepEqual(await toastText(page), { text: '选中的设备都是本机或共享进来的,不能踢下线', kind: 'danger' });
    assert.equal(await page.$eval('#confirm-dialog', (d) => d.open), false);

    // A tick that changes while the dialog is open sends nothing.
    await page.click('input.dev-tick[value=b]');
    await page.click('input.dev-tick[value=d]');
    await page.click('[data-bulk=delete]');
    await page.evaluate(() => {
      const box = document.querySelector('input.dev-tick[value=d]');
      box.checked = false;
      box.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await page.click('#confirm-dialog [data-dlg-ok]');
    assert.deepEqual(await toastText(page), { text: '勾选已变化,请重新确认', kind: 'warn' });
    await sleep(100);
    assert.equal(fx.log.filter((e) => /^\/ui\/devices\/\w+\/delete$/.test(e.path)).length, 0);
    assert.deepEqual(realProblems(w), []);
    await page.close();
  });

  test('a bulk run asks for the password, stops when the window ends, resumes and counts the whole run', async () => {
    const reauths = [];
    fx.handlers['POST /ui/reauth'] = (req, res, e) => {
      const pw = new URLSearchParams(e.body).get('password');
      reauths.push({ pw, csrf: e.headers['x-csrf-token'] });
      if (pw !== 'right') return reply(res, 403, {}, '密码不正确\n');
      return reply(res, 204, { 'X-Reauth-Expires-In': '600' });
    };
    let kicks = 0;
    for (const id of ['a', 'c', 'd']) {
      fx.handlers[`POST /ui/devices/${id}/delete`] = (req, res) => {
        kicks++;
        // The window ends after the first device.
        if (id === 'c' && kicks === 2) return reply(res, 403, { 'X-Reauth-Required': '1' }, '批量操作的确认已过期\n');
        return reply(res, 204);
      };
    }
    const page = await browser.newPage();
    const w = watch(page, { allowStatus: (r) => r.status() === 403 });
    await page.goto(`${fx.base}/ui/fixture/bulk`, { waitUntil: 'load' });
    await watchToast(page);
    await page.evaluate(() => document.body.addEventListener('devicesChanged', () => { window.__changed = (window.__changed || 0) + 1; }));
    for (const id of ['a', 'c', 'd']) await page.click(`input.dev-tick[value=${id}]`);
    await page.click('[data-bulk=delete]');
    const dlg = () => page.$eval('#confirm-dialog', (d) => ({
      open: d.open,
      q: d.querySelector('.dlg-body p').textContent,
      err: d.querySelector('[data-dlg-err]')?.hidden === false ? d.querySelector('[data-dlg-err]').textContent : null,
      pw: d.querySelector('input[type=password]')?.value ?? null,
      danger: d.querySelector('[data-dlg-ok]').classList.contains('danger'),
    }));
    assert.deepEqual(await dlg(), { open: true, q: '删除选中的 3 台设备?可恢复。', err: null, pw: '', danger: true });
    await page.click('#confirm-dialog [data-dlg-ok]');
    assert.equal((await dlg()).err, '请输入密码');
    await page.type('#confirm-dialog input[type=password]', 'wrong');
    await page.click('#confirm-dialog [data-dlg-ok]');
    assert.equal((await dlg()).pw, '', 'the field is cleared at once');
    await waitFor(page, () => document.querySelector('#confirm-dialog [data-dlg-err]').textContent === '密码不正确');
    assert.equal((await dlg()).open, true);
    await screens.shot(page, 'bulk-reauth-wrong', 'the password asked inside the dialog, a wrong one');
    await page.type('#confirm-dialog input[type=password]', 'right');
    await page.keyboard.press('Enter');
    await waitFor(page, () => document.querySelector('#confirm-dialog [data-dlg-err]').textContent.startsWith('批量操作的确认已过期'));
    assert.deepEqual(await dlg(), { open: true, q: '删除选中的 2 台设备?可恢复。', err: '批量操作的确认已过期;已完成 1 台', pw: '', danger: true });
    assert.deepEqual(await page.$$eval('input.dev-tick', (b) => b.filter((x) => x.checked).map((x) => x.value)), ['c', 'd']);
    assert.equal(await page.evaluate(() => window.__changed), 1);
    await page.type('#confirm-dialog input[type=password]', 'right');
    await page.click('#confirm-dialog [data-dlg-ok]');
    await waitFor(page, () => document.getElementById('toast').textContent === '已删除 3 台');
    assert.deepEqual(reauths, [{ pw: 'wrong', csrf: 'tok-123' }, { pw: 'right', csrf: 'tok-123' }, { pw: 'right', csrf: 'tok-123' }]);
    assert.deepEqual(fx.log.filter((e) => /^\/ui\/devices\/\w+\/delete$/.test(e.path)).map((e) => e.path),
      ['/ui/devices/a/delete', '/ui/devices/c/delete', '/ui/devices/c/delete', '/ui/devices/d/delete']);
    assert.equal(await page.evaluate(() => [window.__changed, window.v2Busy].join()), '2,false');
    assert.deepEqual(realProblems(w), []);
    await page.close();
  });

  test('the sidebar collapses into a cookie; Esc closes one layer at a time', async () => {
    const page = await browser.newPage();
    await page.goto(`${fx.base}/ui/fixture/layout`, { waitUntil: 'load' });
    await page.click('[data-nav-toggle]');
    assert.equal(await page.$eval('.shell', (s) => s.classList.contains('collapsed')), true);
    const cookie = (await page.cookies()).find((c) => c.name === 'sidebar_collapsed');
    assert.deepEqual({ value: cookie.value, path: cookie.path, secure: cookie.secure, sameSite: cookie.sameSite, session: cookie.session },
      { value: '1', path: '/ui', secure: false, sameSite: 'Lax', session: false });
    assert.ok(Math.abs(cookie.expires - (Date.now() / 1000 + 31536000)) < 60, 'max-age of a year');
    assert.deepEqual(await page.$$eval('.nav-item', (a) => a.map((x) => x.title)), ['设备', '留言板']);
    assert.equal(await page.$eval('[data-nav-toggle]', (b) => b.title), '展开导航栏');
    await screens.shot(page, 'sidebar-collapsed', 'the collapsed sidebar');
    // The next page is rendered collapsed by the server from the cookie.
    await page.reload({ waitUntil: 'load' });
    assert.equal(await page.$eval('.shell', (s) => s.classList.contains('collapsed')), true);
    assert.deepEqual(await page.$$eval('.nav-item', (a) => a.map((x) => x.title)), ['设备', '留言板']);
    await page.click('[data-nav-toggle]');
    assert.equal((await page.cookies()).find((c) => c.name === 'sidebar_collapsed').value, '0');
    assert.deepEqual(await page.$$eval('.nav-item', (a) => a.map((x) => x.title)), ['', '']);

    await page.evaluate(() => {
      document.getElementById('account-menu').open = true;
      document.getElementById('sidebar').classList.add('open');
    });
    const layers = () => page.evaluate(() => [document.getElementById('account-menu').open, document.getElementById('sidebar').classList.contains('open')]);
    await page.keyboard.press('Escape');
    assert.deepEqual(await layers(), [false, true]);
    await page.keyboard.press('Escape');
    assert.deepEqual(await layers(), [false, false]);
    await page.close();
  });

  test('folded rows get labels and keep their open state across a swap; notes collapse', async () => {
    fx.handlers['GET /ui/fold-table'] = (req, res) => { res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }); res.end(foldTable); };
    const page = await browser.newPage();
    const w = watch(page);
    await page.goto(`${fx.base}/ui/fixture/layout`, { waitUntil: 'load' });
    const rows = () => page.$$eval('table.foldable tbody tr', (trs) => trs.map((tr) => ({
      labels: Array.from(tr.cells, (td) => td.getAttribute('data-label')).join(','),
      open: tr.classList.contains('open'),
      button: tr.querySelector('.fold-btn').textContent,
    })));
    assert.deepEqual(await rows(), [{ labels: '设备,状态', open: false, button: '展开' }, { labels: '设备,状态', open: false, button: '展开' }]);
    await page.click('#r2 .fold-btn');
    await page.evaluate(() => { document.querySelector('#wrap table').__old = true; });
    await page.click('#reload');
    await waitFor(page, () => !document.querySelector('#wrap table').__old);
    // The fold buttons and labels come from the load handler, when the swap settles.
    await settled(page);
    assert.deepEqual(await rows(), [{ labels: '设备,状态', open: false, button: '展开' }, { labels: '设备,状态', open: true, button: '收起' }]);

    const note = () => page.$eval('[data-collapsible]', (n) => [n.querySelector('.note-bar').textContent, n.classList.contains('collapsed')]);
    assert.deepEqual(await note(), ['关于本页', true]);
    await page.click('.note-bar');
    assert.deepEqual(await note(), ['关于本页', false]);
    assert.deepEqual(realProblems(w), []);
    await page.close();
  });
});
