// The gateway services page in Chromium against the real coord (started
// with --server-vip and a gateway root domain): a member with
// gateway.manage@self registers a service on its own device, switches it
// on, double-clicks the switch (one flip), edits it in the dialog (a
// refusal shows inside the dialog), ticks and clears its members; the
// console's refusals of the create form; and the owner's view of every
// account.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import { consoleFixture, post } from './console_fixture.mjs';
import { ScriptedAgent, Screens, settled } from './harness.mjs';

const root = 'gw.example.test';
process.env.COORD_GW_ROOT_DOMAIN = root;
const fx = consoleFixture({ extraArgs: ['--server-vip', '10.168.0.254'] });
const screens = new Screens('gateway');

const body = (page) => page.$eval('#gateway-body', (e) => e.innerText);
// The page's one service row.
const row = (page) => page.$eval('#gateway-body tr[id^="gw-svc-"]', (tr) => {
  const host = tr.querySelector('.gw-host');
  return {
    host: host.textContent.trim(),
    link: host.querySelector('a')?.getAttribute('href') ?? null,
    state: tr.querySelector('.gw-state .badge').textContent,
    button: tr.querySelector('.gw-state button')?.textContent ?? null,
    members: tr.querySelector('.gw-members summary')?.textContent ?? null,
  };
});
// The answer of the next POST whose path ends with suffix.
const answer = (page, suffix) => page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith(suffix));

test('a member registers, switches, edits and re-members a service; the owner sees every account', async () => {
  fx.grant(fx.member.id, 'gateway.manage@self', 'authkey.create@self');
  const dev = await new ScriptedAgent(fx.coord.base, fx.member.token).enrol('mia-nas');
  // Refusals the suite provokes on purpose.
  const { page, w } = await fx.signInMember((r) => [400, 403, 404].includes(r.status()) &&
    new URL(r.url()).pathname.startsWith('/ui/admin/gateway/'));
  await page.goto(`${fx.coord.base}/ui/admin/gateway`, { waitUntil: 'networkidle0' });
  assert.equal(await page.$eval('h1', (e) => e.textContent), '对外服务');
  assert.equal(await page.$eval('.nav-item.active .nav-label', (e) => e.textContent), '对外服务');
  if (!fs.existsSync('/run/caddy-gateway/apply-status.json')) {
    assert.match(await body(page), /尚无应用记录\(数据面未运行,或从未触发过一次应用\)。/);
  }
  assert.match(await body(page), /暂无登记的服务/);
  await screens.shot(page, 'empty', 'a member with gateway.manage@self and one device, nothing registered');

  // Register "web" on the own device ("app" is a reserved label): new
  // services start disabled.
  await page.click('.gw-create > summary');
  const form = '.gw-create form';
  await page.type(`${form} input[name=subdomain]`, 'web');
  await page.select(`${form} select[name=device_id]`, dev.id);
  await page.type(`${form} input[name=port]`, '8080');
  await screens.shot(page, 'create-form', 'the create form filled in');
  const created = answer(page, '/ui/admin/gateway/create');
  await page.click(`${form} button[type=submit]`);
  const made = await created;
  assert.equal(made.status(), 200, await made.text());
  await page.waitForSelector('#gateway-body tr[id^="gw-svc-"]');
  // Every write answers with the body; its buttons are bound by htmx when
  // the swap settles, and a switch clicked before would do nothing.
  await settled(page);
  assert.deepEqual(await row(page), { host: `web.${root}`, link: null, state: '○ 已停用', button: '启用',
    members: '0 个成员 · 可选' });
  await screens.shot(page, 'registered', 'registered: disabled, the host as plain text');

  // Switch it on: the host becomes a link.
  const on = answer(page, '/toggle');
  await page.click('.gw-state button');
  assert.equal((await on).status(), 200);
  await page.waitForFunction(() => document.querySelector('.gw-state .badge').textContent === '● 已启用');
  await settled(page);
  assert.deepEqual(await row(page), { host: `web.${root}`, link: `https://web.${root}`, state: '● 已启用',
    button: '停用', members: '0 个成员 · 可选' });
  await screens.shot(page, 'enabled', 'enabled: the host links to the published address');

  // A double click is one flip: the button is disabled while its request runs.
  let toggles = 0;
  const count = (r) => { if (r.method() === 'POST' && r.url().endsWith('/toggle')) toggles++; };
  page.on('request', count);
  const flipped = answer(page, '/toggle');
  // Both clicks in one task, so a slow box cannot let the first answer swap
  // in a fresh button before the second click lands.
  await page.$eval('.gw-state button', (b) => { b.click(); b.click(); });
  assert.equal((await flipped).status(), 200);
  await page.waitForFunction(() => document.querySelector('.gw-state .badge').textContent === '○ 已停用');
  await new Promise((r) => setTimeout(r, 300));
  page.off('request', count);
  assert.equal(toggles, 1);
  assert.equal(fx.coord.sql("SELECT enabled FROM gateway_services WHERE subdomain = 'web'").trim(), '0');
  await screens.shot(page, 'double-click', 'a double click on 停用: one request, one flip');

  // The edit dialog opens with the row's values; a refused save shows its
  // text inside the dialog and swaps nothing.
  await page.click('.gw-actions [data-dialog-open]');
  await page.waitForSelector('dialog.gw-edit[open]');
  const dlg = 'dialog.gw-edit[open]';
  assert.deepEqual(await page.$eval(dlg, (d) => ({
    subdomain: d.querySelector('input[name=subdomain]').value,
    device: d.querySelector('select[name=device_id]').value,
    port: d.querySelector('input[name=port]').value,
    scheme: d.querySelector('select[name=scheme]').value,
    mode: d.querySelector('select[name=auth_mode]').value,
  })), { subdomain: 'web', device: dev.id, port: '8080', scheme: 'http', mode: 'members' });
  await screens.shot(page, 'edit-dialog', 'the edit dialog with the row\'s values');
  await page.$eval(`${dlg} input[name=subdomain]`, (e) => { e.value = 'home'; });
  const refused = answer(page, '/edit');
  await page.click(`${dlg} form:not([method=dialog]) button[type=submit]`);
  assert.equal((await refused).status(), 400);
  await page.waitForFunction(() => !document.querySelector('dialog.gw-edit[open] [data-dlg-err]').hidden);
  assert.equal(await page.$eval(`${dlg} [data-dlg-err]`, (e) => e.textContent), '子域名不合法: label "home" is reserved');
  assert.equal(await page.$eval('#toast', (e) => e.hidden), true);
  await screens.shot(page, 'edit-refused', 'a reserved subdomain: the refusal inside the dialog');
  // Saved with a valid value: the body is replaced and the dialog goes with it.
  await page.$eval(`${dlg} input[name=subdomain]`, (e) => { e.value = 'web2'; });
  await page.$eval(`${dlg} input[name=port]`, (e) => { e.value = '9090'; });
  const saved = answer(page, '/edit');
  await page.click(`${dlg} form:not([method=dialog]) button[type=submit]`);
  assert.equal((await saved).status(), 200);
  await page.waitForFunction(() => !document.querySelector('dialog[open]') &&
    document.querySelector('.gw-host').textContent.trim().startsWith('web2.'));
  assert.match(await page.$eval('.gw-target', (e) => e.textContent), /:9090 http$/);
  // Reopened and cancelled: the values the page rendered, no error left.
  await page.click('.gw-actions [data-dialog-open]');
  await page.waitForSelector(dlg);
  assert.equal(await page.$eval(`${dlg} [data-dlg-err]`, (e) => e.hidden), true);
  await page.click(`${dlg} form[method=dialog] button`);
  await page.waitForFunction(() => !document.querySelector('dialog[open]'));

  // Members: the editor offers every other account (the owner here);
  // ticked and saved, then saved with nothing ticked clears the list.
  // The editor's boxes arrive with its toggle event, a task after the click.
  const openMembers = async () => {
    await page.click('.gw-members summary');
    await page.waitForSelector('.gw-members input[type=checkbox]');
  };
  await openMembers();
  const boxes = () => page.$$eval('.gw-members input[type=checkbox]', (els) => els.map((e) => [e.value, e.checked]));
  const ownerID = fx.coord.sql("SELECT id FROM accounts WHERE email = 'owner@example.test'").trim();
  assert.deepEqual(await boxes(), [[ownerID, false]]);
  await page.click('.gw-members input[type=checkbox]');
  const ticked = answer(page, '/members');
  await page.click('.gw-members button[type=submit]');
  assert.equal((await ticked).status(), 200);
  await page.waitForFunction(() => document.querySelector('.gw-members summary').textContent === '1 个成员 · 可选');
  await settled(page);
  await openMembers();
  assert.deepEqual(await boxes(), [[ownerID, true]]);
  await screens.shot(page, 'members', 'one member, the editor reopened with it ticked');
  await page.click('.gw-members input[type=checkbox]');
  const cleared = answer(page, '/members');
  await page.click('.gw-members button[type=submit]');
  assert.equal((await cleared).status(), 200);
  await page.waitForFunction(() => document.querySelector('.gw-members summary').textContent === '0 个成员 · 可选');
  assert.equal(fx.coord.sql('SELECT count(*) FROM gateway_service_members').trim(), '0');

  // The create form's refusals, posted as the page posts them.
  const create = (fields) => post(page, '/ui/admin/gateway/create',
    { subdomain: 'web3', device_id: dev.id, port: '8080', scheme: 'http', auth_mode: 'members', ...fields });
  const refusals = [
    [{ subdomain: 'home' }, 400, '子域名不合法: label "home" is reserved'],
    [{ port: '80a' }, 400, '端口必须是 1-65535 的数字'],
    [{ auth_mode: 'passthrough', confirm_passthrough: 'yes' }, 403, '只有 owner 可登记或修改 passthrough(无鉴权)服务'],
    [{ account_id: ownerID }, 403, '无权跨账号登记对外服务'],
  ];
  for (const [fields, status, text] of refusals) {
    const a = await create(fields);
    assert.deepEqual([a.status, a.text], [status, `${text}\n`], JSON.stringify(fields));
  }
  const zero = await create({ port: '0' });
  assert.equal(zero.status, 400);
  assert.ok(zero.text.startsWith('目标不合法: '), zero.text);
  assert.deepEqual(w.problems(), []);
  await page.close();

  // The owner sees every account, may offer passthrough, and is asked to
  // confirm it.
  const o = await fx.signInOwner((r) => r.status() === 400);
  await o.page.goto(`${fx.coord.base}/ui/admin/gateway`, { waitUntil: 'networkidle0' });
  const groups = await o.page.$$eval('.gw-group > summary', (els) => els.map((e) => e.textContent));
  assert.deepEqual(groups.sort(), ['账号: mia@example.test (1 条服务)', '账号: owner@example.test (0 条服务)']);
  const confirm = await post(o.page, '/ui/admin/gateway/create',
    { subdomain: 'open', device_id: dev.id, port: '8080', scheme: 'http', auth_mode: 'passthrough', account_id: fx.member.id });
  assert.deepEqual([confirm.status, confirm.text], [400, '无鉴权(passthrough)服务需要二次确认\n']);
  await screens.shot(o.page, 'owner', 'the owner: every account\'s card');
  assert.deepEqual(o.w.problems(), []);
  await o.page.close();
});
