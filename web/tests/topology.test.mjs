// The topology page in Chromium against the real coord with two relay
// regions. The owner's three devices are enrolled by the scripted agent,
// which reports their links through the agent API. The walk: the matrix
// and its crosshair, a relay-only policy with a region chosen in the
// popover (toast and badge), a second commit refused while the first PUT
// is held, the links tab kept across a refresh of the body, and a route
// trace that lands on the disconnects page with its request focused.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { consoleFixture, q } from './console_fixture.mjs';
import { ScriptedAgent, Screens, settled } from './harness.mjs';

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'coord-regions-'));
const regionsFile = path.join(dir, 'regions.json');
fs.writeFileSync(regionsFile, JSON.stringify([
  { regionId: 'fra', regionName: 'Frankfurt', hostname: '192.0.2.10', port: 443 },
  { regionId: 'ams', regionName: 'Amsterdam', hostname: '192.0.2.20', port: 443 },
]));
after(() => fs.rmSync(dir, { recursive: true, force: true }));

const devs = {};
let ownerID;
const fx = consoleFixture({ extraArgs: ['--derp-regions-file', regionsFile] }, { setup: enrol });
const screens = new Screens('topology');

async function enrol(fx) {
  const agent = new ScriptedAgent(fx.coord.base, fx.owner.token);
  for (const h of ['alpha', 'bravo', 'charlie']) devs[h] = await agent.enrol(h);
  ownerID = fx.coord.sql(`SELECT id FROM accounts WHERE email = ${q(fx.coord.adminEmail)}`).trim();
  const now = new Date().toISOString();
  const report = async (from, to, link) => {
    const r = await agent.reportLinkStatus(devs[from], devs[to], { lastHandshake: now, ...link });
    assert.equal(r.status < 300, true, r.text);
  };
  await report('alpha', 'bravo', { linkState: 'direct_preferred' });
  await report('alpha', 'charlie', { mode: 'relay', relayRegion: 'fra', endpoint: 'derp:fra', linkState: 'relay_only' });
  await report('bravo', 'alpha', { linkState: 'direct_degrade', lossPct: 4, directJitterMs: 9 });
  // Seen an hour ahead: online (and the reports fresh) for the whole suite.
  const seen = new Date(Date.now() + 3600e3).toISOString();
  fx.coord.sql(`UPDATE devices SET last_seen_at = ${q(seen)}, version = 'v1.71.0';` +
    `UPDATE link_status SET reported_at = ${q(seen)};`);
}

const toastIs = (page, text) => page.waitForFunction((text) => {
  const t = document.getElementById('toast');
  return t && t.classList.contains('show') && t.textContent === text;
}, {}, text);
const cellSel = (a, b) => `#topology-matrix td[data-a="${devs[a].id}"][data-b="${devs[b].id}"]`;

let owner;
async function ownerPage() {
  if (!owner) owner = await fx.signInOwner();
  return owner.page;
}
const pageURL = () => `${fx.coord.base}/ui/topology?account=${ownerID}`;

test('a relay-only policy with a region, chosen in the popover', async () => {
  const page = await ownerPage();
  const mark = owner.w.problems().length;
  await page.goto(pageURL(), { waitUntil: 'networkidle0' });
  assert.equal(await page.$eval(cellSel('alpha', 'bravo'), (td) => td.className), 'c cell-direct pick');
  assert.equal(await page.$eval(cellSel('bravo', 'alpha'), (td) => td.className), 'c cell-direct-degrade pick');
  assert.equal(await page.$eval(cellSel('alpha', 'charlie'), (td) => td.className), 'c cell-relay-lost pick');
  await page.hover(cellSel('alpha', 'charlie'));
  assert.equal(await page.$$eval('#topology-matrix .xh', (els) => els.length) >= 5, true);
  await screens.shot(page, 'matrix', 'the owner\'s three devices; crosshair over alpha → charlie');

  await page.click(cellSel('alpha', 'charlie'));
  await page.waitForSelector('#overlay-host .topo-pop');
  assert.equal(await page.$eval('.topo-pop-head', (h) => h.textContent), 'alpha → charlie');
  assert.equal(await page.evaluate(() => window.v2Busy), true);
  const [relay] = await page.$$('xpath/.//button[contains(@class,"topo-pop-opt")][.="强制中继"]');
  await relay.click();
  assert.equal(await page.$eval('.topo-pop-region', (l) => l.hidden), false);
  await screens.shot(page, 'popover', 'the popover with the region picker revealed');
  const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/ui/admin/pair-policy');
  await page.select('.topo-pop-region select', 'fra');
  assert.equal((await answered).status(), 200);
  await toastIs(page, '链路策略已更新:强制中继');
  await page.waitForFunction((sel) => document.querySelector(sel)?.querySelector('.bd-r')?.textContent === 'R→Frankfurt',
    {}, cellSel('alpha', 'charlie'));
  assert.equal(await page.$('#overlay-host .topo-pop'), null);
  assert.equal(await page.evaluate(() => window.v2Busy), false);
  assert.equal(fx.coord.sql('SELECT policy || \' \' || relay_region FROM pair_link_policy').trim(), 'relay-only fra');
  // The ledger below the body follows the same answer.
  await page.waitForFunction(() => document.querySelectorAll('#policies-section tbody tr').length === 1, { timeout: 2000 });
  assert.equal(await page.$('#policies-section .empty'), null);
  assert.match(await page.$eval('#policies-section tbody tr', (r) => r.textContent), /(alpha.*charlie|charlie.*alpha).*relay-only.*owner@example\.test/);
  assert.equal(await page.$$eval('#policies-section', (s) => s.length), 1);
  assert.match(fx.coord.stderr(), /admin: owner@example\.test pair-relay-only \S+:\S+ ok/);
  await screens.shot(page, 'relay-only', 'the toast and the badge R→Frankfurt on alpha → charlie');
  assert.deepEqual(owner.w.problems().slice(mark), []);
});

test('a second commit while the first PUT is out is refused', async () => {
  const page = await ownerPage();
  await page.goto(pageURL(), { waitUntil: 'networkidle0' });
  let held = null;
  const onRequest = (r) => {
    if (r.method() === 'PUT' && new URL(r.url()).pathname === '/ui/admin/pair-policy' && !held) {
      held = r;
      return;
    }
    r.continue();
  };
  await page.setRequestInterception(true);
  page.on('request', onRequest);
  try {
    const pick = async (a, b, label) => {
      await page.click(cellSel(a, b));
      await page.waitForSelector('#overlay-host .topo-pop');
      const [opt] = await page.$$(`xpath/.//button[contains(@class,"topo-pop-opt")][contains(., "${label}")]`);
      await opt.click();
    };
    await pick('bravo', 'charlie', '封锁');
    await page.waitForFunction(() => !document.querySelector('#overlay-host .topo-pop'));
    assert.ok(held, 'the first PUT is out');
    await pick('charlie', 'alpha', '仅直连');
    await toastIs(page, '上一条链路策略还在提交,请稍候');
    assert.equal(await page.$eval('#toast', (t) => t.getAttribute('data-kind')), 'warn');
    assert.ok(await page.$('#overlay-host .topo-pop'), 'the popover stays open');
    await screens.shot(page, 'second-commit-refused', 'the first PUT held: the second commit is refused');
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/ui/admin/pair-policy');
    held.continue();
    await answered;
    await toastIs(page, '链路策略已更新:封锁');
    await page.waitForFunction((sel) => document.querySelector(sel)?.querySelector('.bd-b'), {}, cellSel('bravo', 'charlie'));
  } finally {
    page.off('request', onRequest);
    await page.setRequestInterception(false);
  }
  await page.keyboard.press('Escape');
  assert.equal(await page.$('#overlay-host .topo-pop'), null);
  // One policy of each pair: nothing was sent for charlie → alpha.
  assert.equal(fx.coord.sql('SELECT COUNT(*) FROM pair_link_policy').trim(), '2');
});

test('the links tab survives a refresh, and a trace lands on the disconnects page', async () => {
  const page = await ownerPage();
  const mark = owner.w.problems().length;
  await page.goto(pageURL(), { waitUntil: 'networkidle0' });
  await page.click('[data-topo-tab="links"]');
  assert.equal(await page.$eval('[data-pane="links"]', (p) => p.hidden), false);
  assert.equal(await page.$eval('[data-pane="matrix"]', (p) => p.hidden), true);
  // The filters: alpha as source keeps alpha's two rows.
  await page.select('.topo-f-src', devs.alpha.virtualIP);
  assert.equal(await page.$$eval('.topo-links tbody tr:not([hidden])', (rs) => rs.length), 2);
  await screens.shot(page, 'links', 'the link table filtered to alpha as source');

  // The new body is in when the old one is gone; the page script picks the
  // tab again (and htmx binds the new buttons) when its swap settles.
  await page.$eval('#topology-body', (b) => { b.__before = true; });
  await page.click('#topo-refresh');
  await page.waitForFunction(() => document.getElementById('topology-body') &&
    !document.getElementById('topology-body').__before);
  await settled(page);
  assert.equal(await page.$eval('[data-pane="links"]', (p) => p.hidden), false);
  assert.equal(await page.$eval('[data-pane="matrix"]', (p) => p.hidden), true);
  await screens.shot(page, 'links-after-refresh', 'the body refreshed: the links tab is still chosen');

  const [trace] = await page.$$('xpath/.//button[contains(@class,"topo-trace")][contains(., "直连")]');
  await Promise.all([page.waitForNavigation({ waitUntil: 'networkidle0' }), trace.click()]);
  const url = new URL(page.url());
  assert.equal(url.pathname, '/ui/disconnects');
  assert.match(url.searchParams.get('focus'), /^diagreq_[0-9a-f]{64}$/);
  const params = fx.coord.sql(`SELECT params FROM diag_requests WHERE id = ${q(url.searchParams.get('focus'))}`).trim();
  assert.deepEqual(JSON.parse(params), { target: '192.0.2.10:41641', maxHops: 30, path: 'direct' });
  await page.waitForSelector('tr.row-focus');
  await screens.shot(page, 'trace-focused', 'the queued trace focused on the disconnects page');
  assert.deepEqual(owner.w.problems().slice(mark), []);
});
