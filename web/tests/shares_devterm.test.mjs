// The shares page's device-terminal controls in Chromium, on the page as
// the console renders it from fixture records (shares_fixture): no real
// grant can exist until the device-terminal share builders are installed.
// A loopback server serves that page and the scripts from the source tree
// and records what the forms post.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, Screens, watch } from './harness.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const staticDir = path.resolve(here, '../../internal/webui/static/v2');
const htmxFile = path.resolve(here, '../node_modules/htmx.org/dist/htmx.min.js');
const fixtureBin = process.env.SHARES_FIXTURE_BIN || path.resolve('build/test/web/tests/shares_fixture');
const screens = new Screens('shares-devterm');

let server, base, browser;
const posts = [];

before(async () => {
  const run = spawnSync(fixtureBin, { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  const page = run.stdout;
  server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (req.method === 'POST') {
      let body = '';
      req.on('data', (c) => { body += c; });
      req.on('end', () => {
        posts.push({ path: url.pathname, form: new URLSearchParams(body) });
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        res.end('<!DOCTYPE html><title>posted</title><p id="posted">posted</p>');
      });
      return;
    }
    if (url.pathname === '/ui/shares') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(page);
      return;
    }
    const rel = url.pathname.replace(/^\/ui\/static\/v2\//, '');
    const file = rel === 'htmx.min.js' ? htmxFile : path.join(staticDir, rel);
    if (!rel.includes('..') && fs.existsSync(file) && fs.statSync(file).isFile()) {
      res.writeHead(200, { 'Content-Type': file.endsWith('.css') ? 'text/css' : 'text/javascript' });
      res.end(fs.readFileSync(file));
      return;
    }
    res.writeHead(204);  // fonts and the like: not part of this suite
    res.end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${server.address().port}`;
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await new Promise((r) => server?.close(r));
});

async function open() {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  const w = watch(page);
  await page.goto(`${base}/ui/shares`, { waitUntil: 'networkidle0' });
  return { page, w };
}
const dialog = (page) => page.$eval('#confirm-dialog', (d) => ({
  open: d.open,
  title: d.querySelector('.dlg-title').textContent,
  body: d.querySelector('.dlg-body').textContent,
  danger: d.querySelector('[data-dlg-ok]').classList.contains('danger'),
}));

test('the invite form: blocks follow the device; the unready block; the default user asks and confirms', async () => {
  const { page, w } = await open();
  const block = (id) => `#share-create .sh-dt-block[data-dt-device="${id}"]`;
  // No device chosen: no block, the hint asks for one; the no-script twin is gone.
  assert.deepEqual(await page.$$eval('#share-create .sh-dt-block', (bs) => bs.map((b) => b.hidden)), [true, true]);
  assert.equal(await page.$eval('[data-dt-hint]', (e) => e.hidden ? '' : e.textContent), '选定设备后可在这里授予设备终端');
  assert.equal(await page.$('[data-dt-noscript]'), null);

  // The unready device: its reason and a disabled grant box.
  await page.select('select[name=deviceId]', 'dev_2');
  assert.equal(await page.$eval(block('dev_2'), (e) => e.hidden), false);
  assert.equal(await page.$eval(`${block('dev_2')} [data-dt-grant]`, (e) => e.disabled), true);
  assert.equal(await page.$eval(`${block('dev_2')} .sh-dt-unready`, (e) => e.textContent), '设备离线,无法列出系统用户');
  await screens.shot(page, 'unready', 'a device that cannot be granted now');

  // The ready device: the inputs show once its box is ticked, the user is required.
  await page.select('select[name=deviceId]', 'dev_1');
  assert.equal(await page.$eval(`${block('dev_1')} .sh-dt-inputs`, (e) => e.hidden), true);
  await page.click(`${block('dev_1')} [data-dt-grant]`);
  assert.equal(await page.$eval(`${block('dev_1')} .sh-dt-inputs`, (e) => e.hidden), false);
  assert.equal(await page.$eval(`${block('dev_1')} [data-dt-user]`, (e) => e.required), true);
  // The account scope hides every block, so nothing hidden is required.
  await page.click('#share-create input[value="account"]');
  assert.equal(await page.$eval(block('dev_1'), (e) => e.hidden), true);
  assert.equal(await page.$eval(`${block('dev_1')} [data-dt-user]`, (e) => e.required), false);
  assert.equal(await page.$eval('[data-dt-hint]', (e) => e.textContent), '设备终端只能按单台设备共享');
  // Back to the device: the block shows again with its box still ticked.
  await page.click('#share-create input[value="single"]');
  await page.select('select[name=deviceId]', 'dev_1');
  assert.equal(await page.$eval(`${block('dev_1')} .sh-dt-inputs`, (e) => e.hidden), false);

  // The device's default user: the dedicated box is blocked with its reason.
  await page.type('input[name=granteeEmail]', 'b@example.test');
  await page.select(`${block('dev_1')} [data-dt-user]`, 'mia');
  assert.deepEqual(await page.$eval(block('dev_1'), (b) => {
    const box = b.querySelector('[data-dt-dedicated]');
    return [box.disabled, box.checked, b.querySelector('[data-dt-dedicated-why]').textContent];
  }), [true, false, '设备默认用户不能作专用账号']);

  // Submitting asks in the danger dialog; cancelled, nothing is posted
  // and the confirmation stays empty.
  await page.click('#share-create button[type=submit]');
  await page.waitForSelector('#confirm-dialog[open]');
  const asked = await dialog(page);
  assert.equal(asked.title, '授予设备终端');
  assert.equal(asked.danger, true);
  assert.ok(asked.body.startsWith('将允许 b@example.test 在「nas」上以系统用户「mia」登录 shell,7 天。'), asked.body);
  assert.match(asked.body, /这是设备当前的默认用户/);
  assert.match(asked.body, /没勾「专用账号」/);
  // The danger OK keeps its label readable: not the danger colour on the danger colour.
  const ok = await page.$eval('#confirm-dialog [data-dlg-ok]', (b) => {
    const cs = getComputedStyle(b);
    return { text: b.textContent, color: cs.color, background: cs.backgroundColor };
  });
  assert.equal(ok.text, '确定');
  assert.notEqual(ok.color, ok.background);
  await screens.shot(page, 'default-user-confirm', 'binding the device\'s default user asks in the danger dialog');
  await page.click('#confirm-dialog [data-dlg-cancel]');
  assert.equal(posts.length, 0);
  assert.equal(await page.$eval(`${block('dev_1')} [data-dt-owner-confirm]`, (e) => e.value), '');
  // OK: the form is posted with the confirmation set.
  await page.click('#share-create button[type=submit]');
  await page.waitForSelector('#confirm-dialog[open]');
  await Promise.all([page.waitForNavigation(), page.click('#confirm-dialog [data-dlg-ok]')]);
  assert.equal(posts.length, 1);
  const sent = posts.pop().form;
  assert.equal(sent.get('devterm.dev_1'), '1');
  assert.equal(sent.get('devterm_user.dev_1'), 'mia');
  assert.equal(sent.get('devterm_ttl.dev_1'), '7d');
  assert.equal(sent.get('devterm_confirm_owner_user.dev_1'), '1');
  assert.equal(sent.get('devterm_confirm_owner_user.dev_2'), null, 'an unready block has no inputs');
  assert.deepEqual(w.problems(), []);
  await page.close();
});

test('a sent share: shortening the validity posts without a dialog; changing the user asks', async () => {
  const { page, w } = await open();
  const edit = '#share-out-share_1 form[data-dt-form="edit"]';
  await page.select(`${edit} [data-dt-ttl]`, '1d');
  await Promise.all([page.waitForNavigation(), page.click(`${edit} button[type=submit]`)]);
  assert.equal(posts.length, 1);
  const sent = posts.pop().form;
  assert.deepEqual([sent.get('action'), sent.get('user'), sent.get('ttl'), sent.get('confirm_owner_user')],
    ['set', 'root', '1d', '']);

  await page.goto(`${base}/ui/shares`, { waitUntil: 'networkidle0' });
  await page.select(`${edit} [data-dt-user]`, 'mia');
  await page.click(`${edit} button[type=submit]`);
  await page.waitForSelector('#confirm-dialog[open]');
  const asked = await dialog(page);
  assert.equal(asked.title, '改设备终端');
  assert.ok(asked.body.startsWith('把对方登录为改成「mia」?对方正在以旧用户「root」运行的窗口将被结束。'), asked.body);
  assert.equal(asked.danger, true);
  await screens.shot(page, 'edit-user-confirm', 'changing the bound user of an accepted share');
  await Promise.all([page.waitForNavigation(), page.click('#confirm-dialog [data-dlg-ok]')]);
  const changed = posts.pop().form;
  assert.deepEqual([changed.get('user'), changed.get('confirm_owner_user')], ['mia', '1']);
  assert.deepEqual(w.problems(), []);
  await page.close();
});
