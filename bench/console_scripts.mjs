// The console's shared scripts: their size raw and compressed, and what
// the polling gate adds to one htmx request, measured in headless Chromium
// as the time of dispatching the event htmx fires before every request,
// with and without the gate's listener.
//
//   node bench/console_scripts.mjs        (from the repository root)
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { createRequire } from 'node:module';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const require = createRequire(path.join(root, 'web/package.json'));
const puppeteer = require('puppeteer-core');
const dir = path.join(root, 'internal/webui/static/v2');
const files = ['app.js', 'poll-gate.js'].map((n) => fs.readFileSync(path.join(dir, n)));
const all = Buffer.concat(files);
console.log(`app.js + poll-gate.js: ${all.length} bytes raw, ${zlib.gzipSync(all, { level: 9 }).length} bytes gzip -9`);

const browser = await puppeteer.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
try {
  const page = await browser.newPage();
  await page.setContent('<div id="poll" hx-trigger="every 10s"></div><button id="btn"></button>');
  const run = () => page.evaluate(() => {
    const n = 200000;
    const poll = document.getElementById('poll');
    const btn = document.getElementById('btn');
    const time = (elt, trig) => {
      const detail = { elt, requestConfig: { triggeringEvent: trig } };
      const t0 = performance.now();
      for (let i = 0; i < n; i++) document.dispatchEvent(new CustomEvent('htmx:beforeRequest', { detail, cancelable: true }));
      return ((performance.now() - t0) / n) * 1000; // µs per request
    };
    window.scrollBy(0, 0);
    return { tick: time(poll, null), click: time(btn, new Event('click')) };
  });
  await run(); // warm-up
  const before = await run();
  await page.addScriptTag({ content: files[1].toString() });
  const after = await run();
  for (const k of ['tick', 'click']) {
    console.log(`gate on a ${k}: ${(after[k] - before[k]).toFixed(3)} µs per request (${before[k].toFixed(3)} → ${after[k].toFixed(3)} µs to dispatch)`);
  }
} finally {
  await browser.close();
}
