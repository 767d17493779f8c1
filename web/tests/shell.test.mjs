// The console shell in Chromium against the real coord: the phone's side
// bar behind ☰, the navigation a member's capabilities allow and the
// owner's, the avatar and the device counter, no page wider than a phone,
// every stored theme, and a standby's read-only state.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { consoleFixture, memberEmail, navLabels, q } from './console_fixture.mjs';
import { ScriptedAgent, Screens, startCoord } from './harness.mjs';

const fx = consoleFixture();
const screens = new Screens('shell');

test('on a phone the ☰ button opens the side bar; Escape closes it and its items lead on', async () => {
  // Signed in as a client of its own: the suite's other sign-ins use up
  // the limiter's minute of the loopback address.
  const { page, w } = await fx.signIn(fx.coord.base, memberEmail, fx.memberPassword, () => false,
    { 'X-Forwarded-For': '192.0.2.40' });
  await page.setViewport({ width: 390, height: 844 });
  await page.goto(`${fx.coord.base}/ui/help`, { waitUntil: 'networkidle0' });
  const shown = (open) => page.waitForFunction((open) => {
    const r = document.querySelector('#sidebar').getBoundingClientRect();
    return open ? r.left >= 0 : r.right <= 0;
  }, { timeout: 10000 }, open);
  await shown(false);
  assert.equal(await page.$eval('.nav-burger', (b) => b.getAttribute('aria-label')), '打开导航');
  await page.click('.nav-burger');
  await shown(true);
  await screens.shot(page, 'phone-menu', 'the side bar opened by ☰ at 390×844', { fullPage: false });
  await page.keyboard.press('Escape');
  await shown(false);
  await page.click('.nav-burger');
  await shown(true);
  await Promise.all([page.waitForNavigation({ waitUntil: 'networkidle0' }), page.click('.nav-item[data-nav=board]')]);
  assert.equal(new URL(page.url()).pathname, '/ui/board');
  await shown(false);
  assert.deepEqual(w.problems(), []);
  await page.close();
});

test('a member sees the items its capabilities allow; the owner every one but the device terminal', async () => {
  const { page, w } = await fx.signInMember();
  await page.goto(`${fx.coord.base}/ui/help`, { waitUntil: 'networkidle0' });
  assert.equal(await page.title(), 'velta 控制台');
  assert.deepEqual(await navLabels(page), ['设备', '拓扑策略', '共享', '留言板']);
  assert.equal(await page.$('.nav-count'), null);
  assert.equal(await page.$eval('.avatar', (e) => e.textContent), 'M');
  assert.equal(await page.$eval('.acct-role', (e) => e.textContent), 'member');
  assert.equal(await page.$eval('h1', (e) => e.textContent), '帮助 / 说明');
  assert.ok(await page.$('#h-shares-devterm'));
  await screens.shot(page, 'member-help', 'a member with device.view@self and topology.view@self');

  // With a device of its own the counter shows.
  fx.grant(fx.member.id, 'authkey.create@self');
  await new ScriptedAgent(fx.coord.base, fx.member.token).enrol('mia-laptop');
  await page.reload({ waitUntil: 'networkidle0' });
  assert.equal(await page.$eval('.nav-item[data-nav=devices] .nav-count', (e) => e.textContent), '1');
  await page.click('.acct-btn');
  await screens.shot(page, 'member-help-menu', 'the device counter and the open account menu');
  assert.deepEqual(w.problems(), []);
  await page.close();

  const o = await fx.signInOwner();
  await o.page.goto(`${fx.coord.base}/ui/help`, { waitUntil: 'networkidle0' });
  assert.deepEqual(await navLabels(o.page), ['设备', '服务器终端', '拓扑策略', '子网路由', '出口节点', '对外服务',
    '断联诊断', '服务器', '设备操作', '共享', '留言板']);
  assert.equal(await o.page.$eval('.avatar', (e) => e.textContent), 'O');
  assert.equal(await o.page.$eval('.acct-role', (e) => e.textContent), 'owner');
  await screens.shot(o.page, 'owner-help', 'the owner: every item but the device terminal');
  assert.deepEqual(o.w.problems(), []);
  await o.page.close();
});

test('at 390×844 no side-bar or account-menu page is wider than the window', async () => {
  // Rows in the wide tables: devices (on the terminals page too) and the
  // keys they enrolled with, one reusable with tags.
  const agent = new ScriptedAgent(fx.coord.base, fx.owner.token);
  await agent.enrol('owner-laptop-with-a-rather-long-host-name');
  await agent.enrol('owner-desktop');
  const key = await agent.call('POST', '/v1/auth-keys', { reusable: true, expiresInSeconds: 3600,
    tags: ['tag:laptop', 'tag:home-office'] }, { Authorization: `Bearer ${fx.owner.token}` });
  assert.ok(key.status === 200 || key.status === 201, key.text);
  const { page, w } = await fx.signInOwner();
  await page.setViewport({ width: 390, height: 844 });
  await page.goto(`${fx.coord.base}/ui/help`, { waitUntil: 'networkidle0' });
  const paths = await page.$$eval('#sidebar .nav-item[href], #account-menu .acct-menu a[href]',
    (as) => as.map((a) => new URL(a.href).pathname));
  assert.ok(paths.includes('/ui/account') && paths.includes('/ui/admin/terminals'), paths.join(' '));
  const wide = [];
  for (const p of paths) {
    await page.goto(`${fx.coord.base}${p}`, { waitUntil: 'networkidle0' });
    // What sticks out past the window's right edge, for the message.
    const m = await page.evaluate(() => {
      const over = document.scrollingElement.scrollWidth - window.innerWidth;
      const name = (e) => e.tagName.toLowerCase() + (e.id ? `#${e.id}` : '') +
        (typeof e.className === 'string' && e.className ? `.${e.className.split(' ')[0]}` : '');
      const out = [...document.querySelectorAll('main *')]
        .filter((e) => e.getBoundingClientRect().right > window.innerWidth + 1).slice(0, 3).map(name);
      return { over, out };
    });
    if (m.over > 0) wide.push(`${p}: ${m.over} px (${m.out.join(', ')})`);
  }
  assert.deepEqual(wide, []);
  for (const [p, step] of [['/ui/account', 'phone-account'], ['/ui/admin/terminals', 'phone-terminals']]) {
    await page.goto(`${fx.coord.base}${p}`, { waitUntil: 'networkidle0' });
    await screens.shot(page, step, `${p} at 390×844`);
  }
  assert.deepEqual(w.problems(), []);
  await page.close();
});

test('the stored theme sets data-theme and the menu label', async () => {
  const { page, w } = await fx.signInMember();
  for (const [stored, attr, label] of [[null, null, '跟随系统主题'], ['dark', 'dark', '深色主题'],
    ['light', 'light', '浅色主题'], ['oled', 'oled', '纯黑主题'], ['vscode', 'vscode', 'VS Code主题']]) {
    fx.coord.sql(stored === null ? `DELETE FROM account_system_theme WHERE account_id = ${q(fx.member.id)}`
      : `INSERT OR REPLACE INTO account_system_theme VALUES (${q(fx.member.id)}, ${q(stored)}, '2026-01-01T00:00:00Z')`);
    await page.goto(`${fx.coord.base}/ui/board`, { waitUntil: 'networkidle0' });
    assert.equal(await page.$eval('html', (e) => e.getAttribute('data-theme')), attr);
    assert.equal(await page.$eval('.theme-btn', (e) => e.textContent), label);
    await page.click('.acct-btn');
    await screens.shot(page, `theme-${stored ?? 'auto'}`, `theme ${stored ?? 'none stored'}: ${label}`);
  }
  assert.deepEqual(w.problems(), []);
  await page.close();
});

test('a standby shows the banner, a disabled board form and theme button', async () => {
  fx.coord.sql(`INSERT INTO help_messages (id, author_account_id, author_email, body, created_at) VALUES
    ('hmsg_standby', ${q(fx.member.id)}, ${q(memberEmail)}, '主用上写的留言', '2026-01-01T00:00:00Z')`);
  const copy = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'coord-seed-')), 'coord.db');
  fx.coord.sql(`.backup ${q(copy)}`);
  const standby = await startCoord({ role: 'standby', seedDB: copy });
  fs.rmSync(path.dirname(copy), { recursive: true, force: true });
  try {
    const { page, w } = await fx.signIn(standby.base, memberEmail, fx.memberPassword);
    await page.goto(`${standby.base}/ui/board`, { waitUntil: 'networkidle0' });
    assert.equal(await page.$eval('.ro-banner', (e) => e.textContent),
      '⚠ 此 coord 为只读 standby —— 设备控制、策略、IP 等写操作已禁用。');
    assert.equal(await page.$eval('.board-ro', (e) => e.textContent), '只读 standby:发布 / 删除留言已禁用,请改连主用 coord。');
    assert.equal(await page.$eval('textarea[name=body]', (e) => e.disabled), true);
    assert.equal(await page.$eval('.board-form button[type=submit]', (e) => e.disabled), true);
    assert.equal(await page.$eval('#board-list .msg-del', (e) => e.disabled), true);
    const theme = await page.$eval('.theme-btn', (e) => ({ disabled: e.disabled, title: e.title }));
    assert.deepEqual(theme, { disabled: true, title: '只读 standby:主题偏好写入已禁用' });
    assert.equal(await page.$('form[action="/ui/logout"]') !== null, true);
    await page.click('.acct-btn');
    await screens.shot(page, 'standby-board', 'the standby: banner, disabled form and theme button');
    assert.deepEqual(w.problems(), []);
    await page.close();
  } finally {
    await standby.stop();
  }
});
