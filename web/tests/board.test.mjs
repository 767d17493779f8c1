// The message board in Chromium against the real coord: a post keeps its
// lines and shows its tag as text, the length and empty refusals, deletes
// refused, allowed and confirmed, and the newest 200 of 201 messages; and
// what the shell's assets cost a first visit and a later one.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { consoleFixture, memberEmail, post, q } from './console_fixture.mjs';
import { Screens, settled } from './harness.mjs';

const fx = consoleFixture();
const screens = new Screens('board');

test('the board posts, refuses, re-renders and deletes', async () => {
  // The refused delete below is announced.
  const { page, w } = await fx.signInMember((r) => r.status() === 403 && r.url().endsWith('/delete'));
  await page.goto(`${fx.coord.base}/ui/board`, { waitUntil: 'networkidle0' });
  assert.equal(await page.$eval('#board-list', (e) => e.textContent), '还没有留言。');
  await screens.shot(page, 'board-empty', 'the empty board');

  const submit = async (text) => {
    await page.$eval('textarea[name=body]', (e, t) => { e.value = t; }, text);
    const answer = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/ui/board/messages'));
    await page.click('.board-form button[type=submit]');
    return answer;
  };

  const posted = await submit('第一行\r\n第二行<script>x</script>');
  assert.equal(posted.status(), 204);
  assert.equal(posted.headers()['hx-trigger'], 'messagesChanged');
  await page.waitForSelector('#board-list .msg');
  const item = await page.$eval('#board-list .msg', (e) => ({
    body: e.querySelector('.msg-body').textContent,
    lines: e.querySelector('.msg-body').innerText.split('\n').length,
    scripts: e.querySelectorAll('script').length,
    author: e.querySelector('.msg-author').textContent,
  }));
  assert.deepEqual(item, { body: '第一行\n第二行<script>x</script>', lines: 2, scripts: 0, author: memberEmail });
  // The page script cleared the form and showed the shared toast.
  assert.equal(await page.$eval('textarea[name=body]', (e) => e.value), '');
  assert.equal(await page.$eval('#toast', (e) => e.textContent), '留言已发布');
  await screens.shot(page, 'board-posted', 'two lines, the tag as text');

  const long = await submit('字'.repeat(10001));
  assert.equal(long.status(), 200);
  await page.waitForSelector('#board-err .err');
  // htmx marks swapped-in content with a class of its own until it settles.
  await settled(page);
  assert.equal(await page.$eval('#board-err', (e) => e.innerHTML), '<p class="err">留言最多 10000 字</p>');
  await screens.shot(page, 'board-too-long', '10,001 characters');
  const blank = await submit('   \u0000 ');
  assert.equal(blank.status(), 200);
  await page.waitForFunction(() => document.querySelector('#board-err').textContent === '留言不能为空');
  assert.equal((await post(page, '/ui/board/messages', { body: ' \t\u0000 ' })).text, '<p class="err">留言不能为空</p>');
  await screens.shot(page, 'board-empty-body', 'spaces and a NUL');

  // Another account's message: 403; with help.delete@all: 204.
  const o = await fx.signInOwner();
  await o.page.goto(`${fx.coord.base}/ui/board`, { waitUntil: 'networkidle0' });
  assert.equal((await post(o.page, '/ui/board/messages', { body: 'from the owner' })).status, 204);
  const ownerMsg = fx.coord.sql(`SELECT id FROM help_messages WHERE body = 'from the owner'`).trim();
  const refused = await post(page, `/ui/board/messages/${ownerMsg}/delete`);
  assert.deepEqual([refused.status, refused.text], [403, 'forbidden\n']);
  fx.grant(fx.member.id, 'help.delete@all');
  const deleted = await post(page, `/ui/board/messages/${ownerMsg}/delete`);
  assert.deepEqual([deleted.status, deleted.trigger], [204, 'messagesChanged']);
  await o.page.close();

  // The own message through its button: the styled confirmation, then the
  // list re-renders without it and the success toast shows.
  await page.reload({ waitUntil: 'networkidle0' });
  await page.click('#board-list .msg-del');
  await page.waitForSelector('#confirm-dialog[open]');
  assert.equal(await page.$eval('#confirm-dialog .dlg-title', (e) => e.textContent), '删除留言');
  assert.equal(await page.$eval('#confirm-dialog .dlg-body', (e) => e.textContent), '确认删除这条留言?');
  await screens.shot(page, 'board-delete-confirm', 'the confirmation of a delete');
  const gone = page.waitForResponse((r) => r.url().endsWith('/delete'));
  await page.click('#confirm-dialog [data-dlg-ok]');
  assert.equal((await gone).status(), 204);
  await page.waitForFunction(() => document.querySelector('#board-list').textContent === '还没有留言。');
  assert.equal(await page.$eval('#toast', (e) => e.textContent), '留言已删除');

  // 201 stored messages: the board lists the newest 200.
  const rows = [];
  for (let i = 0; i < 201; i++) {
    const at = new Date(Date.UTC(2026, 0, 1, 0, i)).toISOString();
    rows.push(`(${q(`hmsg_${String(i).padStart(3, '0')}`)}, ${q(fx.member.id)}, ${q(memberEmail)}, ${q(`消息 ${i}`)}, ${q(at)})`);
  }
  fx.coord.sql(`INSERT INTO help_messages (id, author_account_id, author_email, body, created_at) VALUES ${rows.join(',')}`);
  await page.reload({ waitUntil: 'networkidle0' });
  assert.equal(await page.$$eval('#board-list .msg', (els) => els.length), 200);
  await screens.shot(page, 'board-200', '201 stored, 200 listed (the top of the list)', { fullPage: false });
  assert.deepEqual(w.problems(), []);
  await page.close();
});

test('a first visit fetches at most 200 KB of assets; the next one revalidates them with 304', async () => {
  const { page, w } = await fx.signInMember();
  const cdp = await page.createCDPSession();
  await cdp.send('Network.enable');
  const seen = new Map();  // request id -> { path, status, bytes }
  cdp.on('Network.responseReceived', (e) => {
    const p = new URL(e.response.url).pathname;
    if (p.startsWith('/ui/static/')) seen.set(e.requestId, { path: p, status: e.response.status, bytes: 0 });
  });
  cdp.on('Network.loadingFinished', (e) => { if (seen.has(e.requestId)) seen.get(e.requestId).bytes = e.encodedDataLength; });

  await page.goto(`${fx.coord.base}/ui/help`, { waitUntil: 'networkidle0' });
  const first = [...seen.values()];
  const bytes = first.reduce((n, r) => n + r.bytes, 0);
  assert.ok(first.every((r) => r.status === 200), JSON.stringify(first));
  assert.ok(first.some((r) => r.path.endsWith('.woff2')) && first.some((r) => r.path === '/ui/static/v2/app.js'));
  assert.ok(bytes <= 200 * 1024, `first visit: ${bytes} bytes`);

  seen.clear();
  await page.goto(`${fx.coord.base}/ui/board`, { waitUntil: 'networkidle0' });
  // What the first visit fetched is revalidated; the board's own sheet
  // (and a font weight the help page did not use) is new.
  const fetched = new Set(first.map((r) => r.path));
  const later = [...seen.values()].filter((r) => fetched.has(r.path));
  assert.ok(later.length >= 6, JSON.stringify(later));
  assert.ok(later.every((r) => r.status === 304), JSON.stringify(later));
  await screens.shot(page, 'assets', `first visit of /ui/help: ${first.length} assets, ${bytes} bytes on the wire; ` +
    `then /ui/board: ${later.length} of them revalidated with 304`);
  assert.deepEqual(w.problems(), []);
  await page.close();
});
