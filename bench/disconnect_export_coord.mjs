// The disconnect CSV export on the real coord: one account holding N
// episodes (10,000 unless EPISODES says otherwise; three devices, every
// tenth episode with three samples) exported whole, a cold export first,
// then RUNS measured ones. For each: rows per second of wall time and of
// coord's CPU time (every thread's, from schedstat), and coord's resident
// memory at its highest while streaming, against the idle process before
// the first export and before each measured one.
//
//   COORD_BIN=build/release/cmd/coord/coord node bench/disconnect_export_coord.mjs
import fs from 'node:fs';
import { startCoord } from '../web/tests/harness.mjs';

const episodes = Number(process.env.EPISODES || 10000);
const runs = Number(process.env.RUNS || 5);

function cpuNs(pid) {
  let total = 0;
  for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      total += Number(fs.readFileSync(`/proc/${pid}/task/${t}/schedstat`, 'utf8').split(' ')[0]);
    } catch { /* the thread ended */ }
  }
  return total;
}
const rssKiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const coord = await startCoord();
try {
  const owner = await coord.signUpOwner();
  const acct = coord.sql(`SELECT id FROM accounts WHERE email = '${coord.adminEmail}'`).trim();
  const samples = '[{"ts":"2026-11-30T00:00:00Z","coordReachable":true,"linkState":"down","peers":[{"peerPublicKey":"pk-dev_1","probeRttMs":12.5}]},' +
    '{"ts":"2026-11-30T00:00:05Z","linkState":"down"},{"ts":"2026-11-30T00:00:10Z","linkState":"good"}]';
  coord.sql(`INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at)
    SELECT 'dev_' || i, '${acct}', 'host-dev_' || i, 'linux', 'pk-dev_' || i, '10.168.0.' || (i + 2), '2026-01-01T00:00:00Z'
    FROM (SELECT 0 AS i UNION ALL SELECT 1 UNION ALL SELECT 2);
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${episodes - 1})
    INSERT INTO disconnect_episodes (id, account_id, reporter_device_id, peer_device_id, subject, started_at, ended_at,
      duration_sec, recovered, "trigger", recovery_note, samples, reported_at)
    SELECT printf('ep_%06d', i), '${acct}', CASE WHEN i % 10 = 0 THEN 'dev_2' ELSE 'dev_0' END, 'dev_1', 'peer',
      strftime('%Y-%m-%dT%H:%M:%SZ', '2026-12-01', printf('-%d minutes', i)),
      CASE WHEN i = 0 THEN NULL ELSE strftime('%Y-%m-%dT%H:%M:%SZ', '2026-12-01', printf('-%d minutes', i), '+30 seconds') END,
      30, i % 3 != 0, 'probe_loss', 'handshake resumed', CASE WHEN i % 10 = 0 THEN '${samples}' ELSE '[]' END,
      '2026-12-01T00:00:00Z' FROM n;`);
  const login = await fetch(`${coord.base}/ui/login`, {
    method: 'POST', redirect: 'manual', body: new URLSearchParams({ email: coord.adminEmail, password: owner.password }),
  });
  const cookie = login.headers.getSetCookie().map((c) => c.split(';')[0]).join('; ');

  // One export, its body read as it comes, coord's memory sampled meanwhile.
  async function exportOnce() {
    const idle = rssKiB(coord.pid);
    let peak = idle;
    const timer = setInterval(() => { peak = Math.max(peak, rssKiB(coord.pid)); }, 2);
    const cpu0 = cpuNs(coord.pid);
    const t0 = process.hrtime.bigint();
    const r = await fetch(`${coord.base}/ui/disconnects/export`, { headers: { cookie } });
    let bytes = 0;
    let lines = 0;
    for await (const chunk of r.body) {
      bytes += chunk.length;
      for (const b of chunk) if (b === 10) lines++;
      peak = Math.max(peak, rssKiB(coord.pid));
    }
    const wall = Number(process.hrtime.bigint() - t0) / 1e9;
    const cpu = (cpuNs(coord.pid) - cpu0) / 1e9;
    clearInterval(timer);
    peak = Math.max(peak, rssKiB(coord.pid));
    if (r.status !== 200 || lines - 1 !== episodes) throw new Error(`export: ${r.status}, ${lines - 1} rows`);
    return { idle, peak, wall, cpu, bytes };
  }

  await sleep(1000);
  const startIdle = rssKiB(coord.pid);
  const report = (name, x) => console.log(`${name}: ${x.bytes} bytes, wall ${(x.wall * 1e3).toFixed(1)} ms ` +
    `(${Math.round(episodes / x.wall)} rows/s), coord CPU ${(x.cpu * 1e3).toFixed(1)} ms ` +
    `(${Math.round(episodes / x.cpu)} rows/s), RSS peak +${x.peak - startIdle} KiB over the idle start, ` +
    `+${x.peak - x.idle} KiB over the run's start`);
  report('cold', await exportOnce());
  const xs = [];
  for (let i = 0; i < runs; i++) {
    const x = await exportOnce();
    report(`run ${i + 1}`, x);
    xs.push(x);
  }
  console.log(`median of ${runs}: ${Math.round(episodes / median(xs.map((x) => x.wall)))} rows/s wall, ` +
    `${Math.round(episodes / median(xs.map((x) => x.cpu)))} rows/s CPU, RSS peak ` +
    `+${median(xs.map((x) => x.peak - x.idle))} KiB over each run's start, ` +
    `+${Math.max(...xs.map((x) => x.peak)) - startIdle} KiB at most over the idle start`);
} finally {
  await coord.stop();
}
