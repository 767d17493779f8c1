// The cross-account shares page in Chromium against the real coord: the
// owner (A) invites the member (B) for one of its devices with 出口节点, B
// accepts, A revokes after the confirmation, hides the record and invites
// again; a newly ticked 子网路由 asks first, unticking asks nothing; and
// the refusals the console answers itself.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { consoleFixture, memberEmail, post } from './console_fixture.mjs';
import { ScriptedAgent, Screens } from './harness.mjs';

const fx = consoleFixture();
const screens = new Screens('shares');

// The page's share rows of one table as [peer, status] pairs.
const rows = (page, table) => page.$$eval(`#${table} tbody tr[id]`, (trs) =>
  trs.map((tr) => [tr.cells[0].textContent, tr.querySelector('.badge:not(.cap)').textContent]));
// Submits the form through its button and waits for the page that follows.
async function submit(page, selector) {
  await Promise.all([page.waitForNavigation({ waitUntil: 'networkidle0' }), page.click(selector)]);
}
// The shell's confirmation: its title and text, then OK.
async function confirmDialog(page) {
  await page.waitForSelector('#confirm-dialog[open]');
  const seen = await page.$eval('#confirm-dialog', (d) => ({
    title: d.querySelector('.dlg-title').textContent, body: d.querySelector('.dlg-body').textContent,
  }));
  return seen;
}

test('A invites B, B accepts, A revokes, hides and invites again; capability confirmations', async () => {
  const dev = await new ScriptedAgent(fx.coord.base, fx.owner.token).enrol('owner-nas');
  const a = await fx.signInOwner((r) => r.status() === 400 || r.status() === 404);
  await a.page.goto(`${fx.coord.base}/ui/shares`, { waitUntil: 'networkidle0' });
  assert.equal(await a.page.$eval('h1', (e) => e.textContent), '共享管理');
  await a.page.type('input[name=granteeEmail]', memberEmail);
  await a.page.select('select[name=deviceId]', dev.id);
  await a.page.click('#share-create input[name=caps][value="share.exit_node"]');
  await screens.shot(a.page, 'invite-form', 'A invites B for its device with 出口节点');
  await submit(a.page, '#share-create button[type=submit]');
  assert.equal(new URL(a.page.url()).pathname, '/ui/shares');
  assert.deepEqual(await rows(a.page, 'shares-out'), [[memberEmail, '待接受']]);

  const b = await fx.signInMember((r) => r.status() === 404);
  await b.page.goto(`${fx.coord.base}/ui/shares`, { waitUntil: 'networkidle0' });
  assert.deepEqual(await rows(b.page, 'shares-in'), [[fx.coord.adminEmail, '待接受']]);
  assert.match(await b.page.$eval('#shares-in', (e) => e.textContent), /接受后，对方这台设备与你的全部设备在网络层互相可达/);
  assert.match(await b.page.$eval('#shares-in', (e) => e.textContent), /✓ 出口节点/);
  // The row's tooltip is the invite form's box's, filled in by the page script.
  const tip = await b.page.$eval('#shares-in .badge.cap[data-cap="share.exit_node"]', (e) => e.title);
  assert.ok(tip.startsWith('对方可以把这台设备当作出口节点'), tip);
  assert.equal(tip, await b.page.$eval('#share-create input[value="share.exit_node"]', (e) => e.closest('label').title));
  await screens.shot(b.page, 'pending-for-b', 'B sees the invitation pending');
  await submit(b.page, '#shares-in form[action$="/accept"] button');
  assert.deepEqual(await rows(b.page, 'shares-in'), [[fx.coord.adminEmail, '已接受']]);
  await a.page.reload({ waitUntil: 'networkidle0' });
  assert.deepEqual(await rows(a.page, 'shares-out'), [[memberEmail, '已接受']]);
  const id = fx.coord.sql("SELECT id FROM cross_account_shares WHERE status = 'accepted'").trim();
  // Accepting again and editing another's share: 404 "not found".
  assert.deepEqual(Object.values(await post(b.page, `/ui/shares/${id}/accept`)).slice(0, 2), [404, 'not found\n']);
  assert.deepEqual(Object.values(await post(b.page, `/ui/shares/${id}/caps`, { caps: 'share.exit_node' })).slice(0, 2),
    [404, 'not found\n']);

  // 子网路由 newly ticked asks first; unticked again asks nothing.
  const capsForm = `#share-out-${id} form[action$="/caps"]`;
  await a.page.click(`${capsForm} input[value="share.subnet_routes"]`);
  await a.page.click(`${capsForm} button[type=submit]`);
  const grant = await confirmDialog(a.page);
  assert.equal(grant.title, '确认授予');
  assert.match(grant.body, /^授予「子网路由」后/);
  await screens.shot(a.page, 'grant-confirm', 'a newly ticked 子网路由 asks first');
  await Promise.all([a.page.waitForNavigation({ waitUntil: 'networkidle0' }), a.page.click('#confirm-dialog [data-dlg-ok]')]);
  assert.equal(await a.page.$eval(`${capsForm} input[value="share.subnet_routes"]`, (e) => e.checked), true);
  await a.page.click(`${capsForm} input[value="share.subnet_routes"]`);
  await submit(a.page, `${capsForm} button[type=submit]`);
  assert.equal(await a.page.$eval(`${capsForm} input[value="share.subnet_routes"]`, (e) => e.checked), false);
  assert.equal(fx.coord.sql(`SELECT caps FROM cross_account_shares WHERE id = '${id}'`).trim(), '["share.exit_node"]');

  // Revoke after the dialog, then 删除 hides it and a new invitation of B succeeds.
  await a.page.click(`#share-out-${id} form[action$="/revoke"] button`);
  const revoke = await confirmDialog(a.page);
  assert.equal(revoke.title, '撤销共享');
  assert.ok(revoke.body.startsWith('确认撤销此共享?'), revoke.body);
  await screens.shot(a.page, 'revoke-confirm', 'the revoke confirmation');
  await Promise.all([a.page.waitForNavigation({ waitUntil: 'networkidle0' }), a.page.click('#confirm-dialog [data-dlg-ok]')]);
  assert.deepEqual(await rows(a.page, 'shares-out'), [[memberEmail, '已撤销']]);
  await screens.shot(a.page, 'revoked', 'revoked: offered for deletion');
  await a.page.click(`#share-out-${id} form[action$="/dismiss"] button`);
  await confirmDialog(a.page);
  await Promise.all([a.page.waitForNavigation({ waitUntil: 'networkidle0' }), a.page.click('#confirm-dialog [data-dlg-ok]')]);
  assert.deepEqual(await rows(a.page, 'shares-out'), []);
  await a.page.type('input[name=granteeEmail]', memberEmail);
  await a.page.select('select[name=deviceId]', dev.id);
  await submit(a.page, '#share-create button[type=submit]');
  assert.deepEqual(await rows(a.page, 'shares-out'), [[memberEmail, '待接受']]);
  await screens.shot(a.page, 'invited-again', 'after 删除 the same invitation succeeds');

  // The console's own refusals, on the page with the banner.
  const banner = async (fields) => {
    const r = await post(a.page, '/ui/shares', fields);
    const m = /id="share-error">⚠ ([^<]*)</.exec(r.text);
    return [r.status, m ? m[1] : r.text];
  };
  assert.deepEqual(await banner({ granteeEmail: memberEmail, scope: 'account' }),
    [400, '整账户共享需勾选「我了解全部设备将互相可达」进行二次确认']);
  assert.deepEqual(await banner({ granteeEmail: memberEmail, scope: 'single' }),
    [400, '请选择要共享的设备，或切换到整账户共享']);
  assert.deepEqual(await banner({ granteeEmail: memberEmail, deviceId: dev.id, caps: 'share.foo' }),
    [400, '「share.foo」不是本版本认识的能力项，这条共享当前也没有持有它，因此无法授予。页面已重新载入为当前状态，请按现在的勾选重新保存。']);
  const removed = await post(a.page, '/ui/shares/published/gws_nope/remove');
  assert.deepEqual([removed.status, removed.text], [404, 'service not found\n']);
  // A refused form re-renders the page with its banner.
  await a.page.click('#share-create input[value="account"]');
  assert.equal(await a.page.$eval('[data-scope-device]', (e) => e.hidden), true);
  assert.equal(await a.page.$eval('[data-scope-confirm]', (e) => e.hidden), false);
  await a.page.type('input[name=granteeEmail]', memberEmail);
  await submit(a.page, '#share-create button[type=submit]');
  assert.match(await a.page.$eval('#share-error', (e) => e.textContent), /整账户共享需勾选/);
  await screens.shot(a.page, 'account-scope-refused', 'a whole-account invitation without the confirmation');
  assert.deepEqual(a.w.problems().filter((p) => !/answer (400|404)/.test(p)), []);
  assert.deepEqual(b.w.problems().filter((p) => !/answer 404/.test(p)), []);
  await a.page.close();
  await b.page.close();
});
