// A console with an owner and a member (mia@example.test) for the browser
// suites of the shell and the board: one coord and one browser per suite,
// each signed-in page in a browser context of its own (sessions do not
// share cookies). State the console cannot set yet (capabilities, the
// stored theme, many messages, open registration) is written with SQL.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { after, before } from 'node:test';
import { launchBrowser, startCoord, watch } from './harness.mjs';

export const memberEmail = 'mia@example.test';
export const q = (s) => `'${String(s).replaceAll("'", "''")}'`;

// coordOptions go to startCoord (extra flags, for example); setup is a
// suite's own state, run once the accounts exist (the root hooks of
// node:test 20 do not wait for each other).
export function consoleFixture(coordOptions = {}, { setup } = {}) {
  const fx = { memberEmail, memberPassword: crypto.randomBytes(12).toString('base64url') };
  before(async () => {
    fx.browser = await launchBrowser();
    fx.coord = await startCoord(coordOptions);
    fx.owner = await fx.coord.signUpOwner();
    assert.equal(fx.owner.status, 201);
    fx.coord.sql("INSERT INTO coord_settings (key, value, updated_at) VALUES ('open_registration', 'true', '2026-01-01T00:00:00Z')");
    const r = await fetch(`${fx.coord.base}/v1/auth/register`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ email: memberEmail, password: fx.memberPassword }),
    });
    const text = await r.text();
    assert.equal(r.status, 201, text);
    fx.member = { id: fx.coord.sql(`SELECT id FROM accounts WHERE email = ${q(memberEmail)}`).trim(),
      token: JSON.parse(text).token };
    fx.grant(fx.member.id, 'device.view@self', 'topology.view@self');
    if (setup) await setup(fx);
  });
  after(async () => {
    await fx.browser?.close();
    await fx.coord?.stop();
  });

  fx.grant = (account, ...caps) => fx.coord.sql(
    caps.map((c) => `INSERT OR IGNORE INTO account_capabilities VALUES (${q(account)}, ${q(c)});`).join(''));

  // A page signed in as email on base, watched for problems. The sign-in
  // form itself is the login suite's: here the session comes from a
  // POST /ui/login and its cookies are handed to the page's context.
  // headers go with the login only: an X-Forwarded-For names another
  // client for the login limiter (five a minute per client).
  fx.signIn = async (base, email, password, allow = () => false, headers = {}) => {
    const r = await fetch(`${base}/ui/login`, {
      method: 'POST',
      redirect: 'manual',
      headers,
      body: new URLSearchParams({ email, password }),
    });
    assert.equal(r.status, 302, `login of ${email}`);
    const cookies = r.headers.getSetCookie().map((c) => {
      const [pair] = c.split(';');
      const eq = pair.indexOf('=');
      return { name: pair.slice(0, eq), value: pair.slice(eq + 1), url: base };
    });
    const context = await fx.browser.createBrowserContext();
    const page = await context.newPage();
    page.on('close', () => context.close().catch(() => {}));
    await page.setViewport({ width: 1280, height: 860 });
    await page.setCookie(...cookies);
    const w = watch(page, { allowStatus: allow });
    return { page, w };
  };
  fx.signInMember = (allow) => fx.signIn(fx.coord.base, memberEmail, fx.memberPassword, allow);
  fx.signInOwner = (allow) => fx.signIn(fx.coord.base, fx.coord.adminEmail, fx.owner.password, allow);
  return fx;
}

// A console write from the page itself (same origin, the page's token).
export function post(page, url, fields = {}) {
  return page.evaluate(async (url, fields) => {
    const r = await fetch(url, {
      method: 'POST',
      headers: { 'X-CSRF-Token': document.body.dataset.csrf },
      body: new URLSearchParams(fields),
    });
    return { status: r.status, text: await r.text(), trigger: r.headers.get('HX-Trigger') };
  }, url, fields);
}

export const navLabels = (page) => page.$$eval('.nav-item .nav-label', (els) => els.map((e) => e.textContent));
