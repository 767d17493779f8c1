// The devices page of 1,000 devices in Chromium against the real coord:
// the long tasks of the page load and of one table refresh (written to
// longtasks.json beside the screenshot; a figure, not a limit).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { consoleFixture, q } from './console_fixture.mjs';
import { ScriptedAgent, Screens } from './harness.mjs';

let ownerBox;
const fx = consoleFixture({}, {
  setup: async (fx) => { ownerBox = await new ScriptedAgent(fx.coord.base, fx.owner.token).enrol('owner-box'); },
});
const screens = new Screens('devices-scale');

const settled = (page) => page.evaluate(() => new Promise((resolve) => {
  document.body.addEventListener('htmx:afterSettle', () => resolve(), { once: true });
}));

test('a page of 1,000 devices: long tasks of the load and of a table refresh', async (t) => {
  // 1,000 copies of owner-box with their own id, key, name and addresses.
  const cols = fx.coord.sql('SELECT name FROM pragma_table_info(\'devices\')').trim().split('\n');
  const own = {
    id: "'bulk-' || n", hostname: "'bulk-' || n", public_key: "'pk-bulk-' || n",
    virtual_ip: "'10.77.' || (n / 250) || '.' || (n % 250 + 1)", virtual_ipv6: "'fd7a:115c:a1e0::77:' || n",
    machine_key: 'NULL', note: "''",
  };
  const select = cols.map((c) => own[c] ?? c).join(', ');
  fx.coord.sql(`WITH RECURSIVE k(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM k WHERE n < 999) ` +
    `INSERT INTO devices (${cols.join(', ')}) SELECT ${select} FROM k, devices WHERE devices.id = ${q(ownerBox.id)};`);

  const o = await fx.signInOwner();
  await o.page.evaluateOnNewDocument(() => {
    window.__long = [];
    new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__long.push(e.duration); })
      .observe({ type: 'longtask', buffered: true });
  });
  const ownerID = fx.coord.sql(`SELECT id FROM accounts WHERE email = ${q(fx.coord.adminEmail)}`).trim();
  await o.page.goto(`${fx.coord.base}/ui/devices?account=${ownerID}`, { waitUntil: 'networkidle0' });
  const rows = await o.page.$$eval('#devices-table tr[data-dev-id]', (els) => els.length);
  assert.ok(rows >= 1001, `rows ${rows}`);
  const load = await o.page.evaluate(() => window.__long.splice(0));
  const refreshed = settled(o.page);
  await o.page.evaluate(() => htmx.trigger('#dev-controls', 'refresh-list'));
  await refreshed;
  await o.page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
  const refresh = await o.page.evaluate(() => window.__long.splice(0));
  const sum = (xs) => Math.round(xs.reduce((a, b) => a + b, 0));
  const figure = { rows, loadLongTasks: load.length, loadLongestMs: Math.round(Math.max(0, ...load)),
    loadTotalMs: sum(load), refreshLongTasks: refresh.length, refreshLongestMs: Math.round(Math.max(0, ...refresh)),
    refreshTotalMs: sum(refresh) };
  t.diagnostic(`long tasks: ${JSON.stringify(figure)}`);
  fs.writeFileSync(path.join(screens.dir, 'longtasks.json'), JSON.stringify(figure, null, 2) + '\n');
  await screens.shot(o.page, 'thousand', '1,000 devices', { fullPage: false });
  assert.deepEqual(o.w.problems(), []);
});
