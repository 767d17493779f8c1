// Sign-in: Chromium fills the login form and lands on /ui/devices; a wrong
// password shows the page's 401 state.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, Screens, startCoord, watch } from './harness.mjs';

let browser;
let coord;
let owner;
const screens = new Screens('login');
before(async () => {
  browser = await launchBrowser();
  coord = await startCoord();
  owner = await coord.signUpOwner();
  assert.equal(owner.status, 201);
});
after(async () => {
  await browser?.close();
  await coord?.stop();
});

test('the owner signs in and lands on /ui/devices', async () => {
  const page = await browser.newPage();
  const landing = `${coord.base}/ui/devices`;
  const w = watch(page, {
    allowStatus: (r) => r.url() === `${coord.base}/ui/login` && r.status() === 401,
  });
  await page.goto(`${coord.base}/ui/login`, { waitUntil: 'networkidle0' });
  assert.equal(await page.title(), '登录 — velta 控制台');
  await screens.shot(page, 'login-page', 'the login page');

  await page.type('input[name=email]', coord.adminEmail);
  await page.type('input[name=password]', 'not the password');
  await Promise.all([page.waitForNavigation({ waitUntil: 'networkidle0' }), page.click('button[type=submit]')]);
  assert.match(await page.$eval('.login-alert', (e) => e.textContent), /邮箱或密码错误/);
  await screens.shot(page, 'login-401', 'a wrong password');

  await page.type('input[name=email]', coord.adminEmail);
  await page.type('input[name=password]', owner.password);
  await Promise.all([page.waitForNavigation({ waitUntil: 'networkidle0' }), page.click('button[type=submit]')]);
  assert.equal(page.url(), landing);
  const cookies = await page.cookies();
  const session = cookies.find((c) => c.name === 'velta_session');
  assert.ok(session && session.httpOnly && session.sameSite === 'Strict' && !session.secure);
  assert.match(cookies.find((c) => c.name === 'velta_csrf')?.value ?? '', /^[0-9a-f]{64}$/);
  // The stylesheets the page links must exist; nothing else may fail.
  assert.deepEqual(w.problems(), []);
  await page.close();
});
