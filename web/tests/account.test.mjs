// The account page in Chromium against the real coord: the owner creates
// m@example.test, opens its drawer (focus kept inside, Escape returns it),
// applies the 标准 preset and saves, then shrinks the member pool with the
// confirmation naming what m loses; a key with two tags and an absurd hour
// count is shown once and copied, and a reload makes no second key;
// refused creations come back inside the page and a 254-character address
// keeps the page's width; revoking a key asks first; m signs in and
// changes its password; a non-owner
// holding every capability is refused the role and a forged grant; the
// sidebar's theme button cycles and returns to the same page.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { consoleFixture, post, q } from './console_fixture.mjs';
import { Screens } from './harness.mjs';

const fx = consoleFixture();
const screens = new Screens('account');
const M = 'm@example.test';
const M_PASSWORD = 'm-initial-12';
const M_NEW = 'm-chosen-pass';

async function submit(page, selector) {
  await Promise.all([page.waitForNavigation({ waitUntil: 'networkidle0' }), page.click(selector)]);
}
const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const rowStatus = (page, email) => page.$$eval('#users-table tbody tr[data-email]', (trs, email) =>
  trs.filter((tr) => tr.dataset.email === email).map((tr) => tr.querySelector('.acct-status').textContent)[0], email);
const mID = () => fx.coord.sql(`SELECT id FROM accounts WHERE email = ${q(M)}`).trim();
const capsOf = (id) => fx.coord.sql(`SELECT capability FROM account_capabilities WHERE account_id = ${q(id)} ORDER BY 1`)
  .trim().split('\n').filter(Boolean);
// The element focus is on: its tag and name, and whether it is in the drawer.
// One owner session for the whole suite: sign-ins are limited to five a
// minute from one address.
let ownerSession;
async function owner() {
  ownerSession ??= await fx.signInOwner((r) => r.status() === 400 || r.status() === 409);
  return ownerSession;
}
const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return { inDrawer: !!a.closest('#account-drawer'), name: a.getAttribute('name') || a.textContent.trim(), tag: a.tagName };
});

test('owner: create a member, grant a preset, shrink the pool, issue a key', async () => {
  const o = await owner();
  await o.page.browserContext().overridePermissions(fx.coord.base, ['clipboard-read', 'clipboard-write',
    'clipboard-sanitized-write']);
  await o.page.goto(`${fx.coord.base}/ui/account`, { waitUntil: 'networkidle0' });
  assert.equal(await text(o.page, 'h1'), '账户管理');
  assert.match(await text(o.page, '#acct-self'), /我的账户/);
  await screens.shot(o.page, 'owner-page', 'the owner\'s account page');

  await o.page.type('#user-create input[name=email]', M);
  await o.page.type('#user-create input[name=password]', M_PASSWORD);
  await submit(o.page, '#user-create button[type=submit]');
  assert.equal(await text(o.page, '#users-ok'), `已创建成员账号:${M}`);
  assert.equal(await rowStatus(o.page, M), '待首次改密 · 已授权 17 项');
  await screens.shot(o.page, 'member-created', 'm created with the default pool');

  // The drawer: focus inside, Tab stays inside, Escape closes and returns focus.
  const id = mID();
  const manage = `button[data-drawer="tpl-user-${id}"]`;
  await o.page.click(manage);
  await o.page.waitForSelector('#account-drawer:not([hidden])');
  assert.equal(await text(o.page, '#account-drawer h2'), '管理用户');
  assert.equal((await focused(o.page)).inDrawer, true);
  assert.equal(await o.page.$eval('.shell', (s) => s.inert), true);
  for (let i = 0; i < 80; i++) await o.page.keyboard.press('Tab');
  assert.equal((await focused(o.page)).inDrawer, true);
  await o.page.keyboard.down('Shift');
  for (let i = 0; i < 5; i++) await o.page.keyboard.press('Tab');
  await o.page.keyboard.up('Shift');
  assert.equal((await focused(o.page)).inDrawer, true);
  await o.page.keyboard.press('Escape');
  assert.equal(await o.page.$eval('#account-drawer', (d) => d.hidden), true);
  assert.equal(await o.page.evaluate((sel) => document.activeElement === document.querySelector(sel), manage), true);
  assert.equal(await o.page.$eval('.shell', (s) => s.inert), false);

  // 标准: exactly its 13 capabilities ticked, then saved.
  await o.page.click(manage);
  await o.page.waitForSelector('#account-drawer:not([hidden])');
  const preset = await o.page.$eval('#account-drawer select[name=preset]', (s) =>
    [...s.options].find((x) => x.textContent === '标准').value);
  await o.page.select('#account-drawer select[name=preset]', preset);
  const ticked = await o.page.$$eval('#account-drawer input[name=caps]:checked', (bs) => bs.map((b) => b.value));
  assert.equal(ticked.length, 13);
  assert.equal(ticked.includes('device.delete@self'), false);
  await screens.shot(o.page, 'drawer-preset', 'the 标准 preset in m\'s drawer', { fullPage: false });
  await submit(o.page, '#account-drawer .caps-form button[type=submit]');
  assert.equal(await text(o.page, '#users-ok'), '已更新能力授权');
  assert.equal(await rowStatus(o.page, M), '待首次改密 · 已授权 13 项');
  assert.equal(capsOf(id).length, 13);

  // The pool: an R1 box shows its warning only while ticked; dropping
  // device.rename@self asks first, naming what m loses.
  await o.page.click('#acct-pool > summary');
  const r1 = '#pool-form input[value="device.view@all"]';
  const warnHidden = () => o.page.$eval(r1, (b) => b.closest('label').querySelector('.cap-r1').hidden);
  assert.equal(await warnHidden(), true);
  await o.page.click(r1);
  assert.equal(await warnHidden(), false);
  await o.page.click(r1);
  assert.equal(await warnHidden(), true);
  await o.page.click('#pool-form input[value="device.rename@self"]');
  await o.page.click('#pool-form button[type=submit]');
  await o.page.waitForSelector('#confirm-dialog[open]');
  const ask = await text(o.page, '#confirm-dialog .dlg-body');
  assert.match(ask, /^保存成员权限池,以下账号的这些能力将被立即撤销/);
  assert.ok(ask.includes(`${M}：device.rename@self`), ask);
  assert.ok(ask.endsWith('此操作不可逆,确定继续?'), ask);
  await screens.shot(o.page, 'pool-confirm', 'the shrink confirmation', { fullPage: false });
  await submit(o.page, '#confirm-dialog [data-dlg-ok]');
  assert.equal(await text(o.page, '#users-ok'),
    `已保存权限池;按新池收窄,撤销了以下成员的池外能力 —— ${M}: device.rename@self`);
  assert.equal(capsOf(id).includes('device.rename@self'), false);
  await screens.shot(o.page, 'pool-saved', 'the pool saved and m narrowed');

  // A key: shown once, copied, stored with a year's validity and two tags.
  await o.page.$eval('#key-create input[name=expiresHours]', (i) => { i.value = ''; });
  await o.page.type('#key-create input[name=expiresHours]', '99999999999999999999');
  await o.page.type('#key-create input[name=tags]', 'laptop, tag:home');
  await submit(o.page, '#key-create button[type=submit]');
  assert.match(await text(o.page, '#new-key'), /新 key\(只显示这一次,请立即复制\):/);
  const key = await text(o.page, '#new-key-text');
  assert.ok(key.length > 20, key);
  await o.page.click('[data-copy-key]');
  await o.page.waitForSelector('#toast.show');
  assert.equal(await text(o.page, '#toast'), '已复制到剪贴板');
  assert.equal(await o.page.evaluate(() => navigator.clipboard.readText()), key);
  await screens.shot(o.page, 'key-created', 'a new key shown once');
  assert.equal(fx.coord.sql("SELECT (expires_at - created_at) || ' ' || tags FROM auth_keys ORDER BY created_at DESC LIMIT 1").trim(),
    '31536000 ["tag:laptop","tag:home"]');
  // A reload (F5) makes no second key and shows this one no more.
  const keys = () => fx.coord.sql('SELECT count(*) FROM auth_keys').trim();
  const before = keys();
  await o.page.reload({ waitUntil: 'networkidle0' });
  assert.equal(keys(), before);
  assert.equal((await o.page.content()).includes(key), false);
  assert.match(await text(o.page, '#new-key'), /已经显示过了/);
  await o.page.goto(`${fx.coord.base}/ui/account`, { waitUntil: 'networkidle0' });
  assert.equal((await o.page.content()).includes(key), false);
  assert.equal(await o.page.$('#new-key'), null);
  const keyID = fx.coord.sql('SELECT key_id FROM auth_keys ORDER BY created_at DESC LIMIT 1').trim();
  assert.match(await o.page.$eval(`#key-${keyID}`, (tr) => tr.textContent), /tag:laptop.*tag:home.*有效/);

  assert.deepEqual(Object.values(await post(o.page, '/ui/auth-keys', { tags: 'Laptop' })).slice(0, 2),
    [400, 'tag 只能含小写字母、数字、连字符或下划线(直接填正文,如 laptop,无需 tag: 前缀)\n']);
  assert.deepEqual(Object.values(await post(o.page, `/ui/auth-keys/${keyID}/delete`)).slice(0, 2),
    [400, '只能删除失效的 key\n']);
  assert.deepEqual(o.w.problems(), []);
});

test('a refused member creation comes back as the console page with the message at the form', async () => {
  const o = await owner();
  await o.page.goto(`${fx.coord.base}/ui/account`, { waitUntil: 'networkidle0' });
  const create = async (email, password) => {
    await o.page.$eval('#user-create input[name=email]', (i) => { i.value = ''; });
    await o.page.type('#user-create input[name=email]', email);
    await o.page.type('#user-create input[name=password]', password);
    const [answer] = await Promise.all([o.page.waitForNavigation({ waitUntil: 'networkidle0' }),
      o.page.click('#user-create button[type=submit]')]);
    return answer.status();
  };
  // A taken e-mail: 409 with "email already exists" at the form, still inside
  // the console page (its heading and sidebar).
  assert.equal(await create(M, 'another-pass-12'), 409);
  assert.equal(await text(o.page, '#users-err'), 'email already exists');
  assert.equal(await text(o.page, 'h1'), '账户管理');
  assert.ok(await o.page.$('#sidebar .nav-item'));
  await screens.shot(o.page, 'create-refused', 'a taken e-mail refused inside the page');
  // A browser that lets anything through as an e-mail (the field made a
  // plain text box): the server refuses what is not an address.
  await o.page.$eval('#user-create input[name=email]', (i) => { i.type = 'text'; });
  assert.equal(await create('not-an-email', 'another-pass-12'), 400);
  assert.match(await text(o.page, '#users-err'), /^邮箱格式不正确/);
  assert.equal(fx.coord.sql("SELECT count(*) FROM accounts WHERE email = 'not-an-email'").trim(), '0');
  // The longest address there is (254 characters) is cut in the table:
  // the page stays as wide as the window, the whole address in the title.
  const long = `${'l'.repeat(64)}@${'x'.repeat(60)}.${'y'.repeat(61)}.${'z'.repeat(61)}.test`;
  assert.equal(await create(long, 'another-pass-12'), 200);
  assert.equal(await o.page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
  assert.equal(await o.page.$eval(`tr[data-email="${long}"] .acct-email`, (e) => e.title), long);
  await screens.shot(o.page, 'long-email', 'a 254-character address in the users table');
  // The other pages that name accounts stay as wide as the window too.
  for (const p of ['/ui/admin/terminals', '/ui/topology', '/ui/admin/gateway']) {
    await o.page.goto(`${fx.coord.base}${p}`, { waitUntil: 'networkidle0' });
    assert.equal(await o.page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true, p);
  }
  assert.deepEqual(o.w.problems().filter((p) => !/answer 40[09]/.test(p)), []);
});

test('revoking a key asks first, naming the key and whether its devices go too', async () => {
  const o = await owner();
  await o.page.goto(`${fx.coord.base}/ui/account`, { waitUntil: 'networkidle0' });
  await submit(o.page, '#key-create button[type=submit]');
  const keyID = fx.coord.sql('SELECT key_id FROM auth_keys ORDER BY created_at DESC LIMIT 1').trim();
  const row = `tr[id="key-${keyID}"]`;
  const revokedAt = () => fx.coord.sql(`SELECT ifnull(revoked_at, '') FROM auth_keys WHERE key_id = ${q(keyID)}`).trim();
  const ask = async () => {
    await o.page.click(`${row} .key-revoke button[type=submit]`);
    await o.page.waitForSelector('#confirm-dialog[open]');
    return text(o.page, '#confirm-dialog .dlg-body');
  };
  assert.equal(await ask(), `吊销 key ${keyID}?用它注册的设备也会一并被吊销。此操作不可撤销。`);
  await screens.shot(o.page, 'revoke-confirm', 'revoking a key asks first', { fullPage: false });
  await o.page.click('#confirm-dialog [data-dlg-cancel]');
  await o.page.waitForSelector('#confirm-dialog[open]', { hidden: true });
  assert.equal(revokedAt(), '');
  // Without its devices: the question says so; OK revokes the key alone.
  await o.page.click(`${row} input[name=cascade]`);
  assert.equal(await ask(), `吊销 key ${keyID}?用它注册的设备不受影响。此操作不可撤销。`);
  await submit(o.page, '#confirm-dialog [data-dlg-ok]');
  assert.notEqual(revokedAt(), '');
  assert.match(await text(o.page, row), /已吊销/);
  await screens.shot(o.page, 'key-revoked', 'the key revoked after the confirmation');
  assert.deepEqual(o.w.problems().filter((p) => !/answer 40[09]/.test(p)), []);
});

test('member: changes its own password; the owner sees 正常', async () => {
  const m = await fx.signIn(fx.coord.base, M, M_PASSWORD, (r) => r.status() === 400);
  await m.page.goto(`${fx.coord.base}/ui/account`, { waitUntil: 'networkidle0' });
  assert.equal(await m.page.$('#acct-users'), null);
  // Mismatching new passwords with a wrong current one: the mismatch is reported.
  const fill = async (current, next, confirm) => {
    await m.page.click('button[data-drawer="tpl-password"]');
    await m.page.waitForSelector('#account-drawer:not([hidden])');
    assert.equal((await focused(m.page)).name, 'current');
    await m.page.type('#account-drawer input[name=current]', current);
    await m.page.type('#account-drawer input[name=new]', next);
    await m.page.type('#account-drawer input[name=confirm]', confirm);
    await submit(m.page, '#account-drawer button[type=submit]');
  };
  await fill('wrong-password', 'aaaaaaaaaaaa', 'bbbbbbbbbbbb');
  assert.equal(await text(m.page, '#account-err'), '两次输入的新密码不一致');
  await screens.shot(m.page, 'password-mismatch', 'mismatching new passwords');
  const short = await post(m.page, '/ui/account/password', { current: M_PASSWORD, new: 'elevenchars', confirm: 'elevenchars' });
  assert.equal(short.status, 400);
  assert.match(short.text, /<p id="account-err" class="err" role="status">新密码至少 12 位<\/p>/);
  await fill(M_PASSWORD, M_NEW, M_NEW);
  assert.equal(await text(m.page, '#account-ok'), '密码已更新');
  await screens.shot(m.page, 'password-changed', 'm changed its password');
  assert.equal(fx.coord.sql(`SELECT must_change_password FROM accounts WHERE email = ${q(M)}`).trim(), '0');

  const o = await owner();
  await o.page.goto(`${fx.coord.base}/ui/account`, { waitUntil: 'networkidle0' });
  assert.match(await rowStatus(o.page, M), /^正常 · /);
  assert.deepEqual(m.w.problems().filter((p) => !/answer 400/.test(p)), []);
  assert.deepEqual(o.w.problems(), []);
});

test('a non-owner holding every capability: no roles, no forged grants', async () => {
  const r = await fetch(`${fx.coord.base}/v1/auth/register`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: 'adm@example.test', password: 'adm-password-1' }),
  });
  assert.equal(r.status, 201);
  const admID = fx.coord.sql("SELECT id FROM accounts WHERE email = 'adm@example.test'").trim();
  // Every catalog capability, from the owner's pool editor.
  const o = await owner();
  await o.page.goto(`${fx.coord.base}/ui/account`, { waitUntil: 'networkidle0' });
  const caps = await o.page.$$eval('#pool-form input[name=pool_caps]', (bs) => bs.map((b) => b.value));
  assert.equal(caps.length, 50);
  fx.grant(admID, ...caps);
  const a = await fx.signIn(fx.coord.base, 'adm@example.test', 'adm-password-1', (x) => x.status() === 403);
  await a.page.goto(`${fx.coord.base}/ui/account`, { waitUntil: 'networkidle0' });
  const before = capsOf(mID());
  assert.deepEqual(Object.values(await post(a.page, `/ui/users/${mID()}/role`, { role: 'admin' })).slice(0, 2),
    [403, 'forbidden: owner only\n']);
  assert.deepEqual(Object.values(await post(a.page, `/ui/users/${mID()}/caps`, { caps: 'x@y' })).slice(0, 2),
    [403, 'forbidden: capability "x@y" is not grantable to this account by you\n']);
  assert.deepEqual(capsOf(mID()), before);
  assert.equal(fx.coord.sql(`SELECT role FROM accounts WHERE email = ${q(M)}`).trim(), 'member');
  // The delegated view: member rows only carry a panel, no pool editor.
  assert.equal(await a.page.$('#acct-pool'), null);
  assert.equal(await a.page.$eval(`#tpl-user-${mID()}`, (t) => t.content.querySelector('form[action$="/caps"]') !== null),
    true);
  await screens.shot(a.page, 'delegated-admin', 'a non-owner with every capability');
  assert.deepEqual(a.w.problems().filter((p) => !/answer 403/.test(p)), []);
});

test('theme button cycles and returns to the same page; a bogus value is refused', async () => {
  const o = await owner();
  const ownerID = fx.coord.sql(`SELECT id FROM accounts WHERE email = ${q(fx.coord.adminEmail)}`).trim();
  fx.coord.sql(`DELETE FROM account_system_theme WHERE account_id = ${q(ownerID)}`);
  const stored = () => fx.coord.sql(`SELECT theme FROM account_system_theme WHERE account_id = ${q(ownerID)}`).trim();
  await o.page.goto(`${fx.coord.base}/ui/account?tab=keys`, { waitUntil: 'networkidle0' });
  const press = async () => {
    await o.page.click('.acct-btn');
    await submit(o.page, '.theme-btn');
  };
  await press();
  assert.equal(stored(), 'light');
  assert.equal(new URL(o.page.url()).pathname + new URL(o.page.url()).search, '/ui/account?tab=keys');
  assert.equal(await o.page.$eval('html', (h) => h.dataset.theme), 'light');
  fx.coord.sql(`UPDATE account_system_theme SET theme = 'vscode' WHERE account_id = ${q(ownerID)}`);
  await o.page.reload({ waitUntil: 'networkidle0' });
  await screens.shot(o.page, 'theme-vscode', 'the page in the vscode theme');
  await press();
  assert.equal(stored(), 'auto');
  const bad = await post(o.page, '/ui/v2/prefs/theme', { theme: 'bogus' });
  assert.deepEqual([bad.status, bad.text], [400, '无效的系统主题值 "bogus",支持:auto / light / dark / oled / vscode\n']);
  assert.equal(stored(), 'auto');
  assert.deepEqual(o.w.problems().filter((p) => !/answer 400/.test(p)), []);
});
