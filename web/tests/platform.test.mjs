// The console platform: coord starts through the harness and the owner signs
// up; the scripted agent reports through the real agent API; the HTML
// builder's hostile fixture runs no script in Chromium and adds no element.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, ScriptedAgent, Screens, startCoord, watch } from './harness.mjs';

const fixtureBin = process.env.HTML_FIXTURE_BIN || path.resolve('build/test/web/tests/html_fixture');
const htmxFile = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../node_modules/htmx.org/dist/htmx.min.js');

function fixture(mode) {
  const r = spawnSync(fixtureBin, [mode], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout;
}

let browser;
const screens = new Screens('platform');

// The two tests share nothing but the browser: they run side by side.
describe('platform', { concurrency: true }, () => {
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  test('coord starts, the owner signs up, the agent reports', async () => {
    const coord = await startCoord();
    try {
      const owner = await coord.signUpOwner();
      assert.equal(owner.status, 201, JSON.stringify(owner.body));
      assert.ok(owner.token);
      const agent = new ScriptedAgent(coord.base, owner.token);
      const a = await agent.enrol('laptop-中文');
      const b = await agent.enrol('server');
      assert.match(a.virtualIP, /^\d+\.\d+\.\d+\.\d+$/);
      assert.equal((await agent.reportLinkStatus(a, b)).status, 204);
      assert.equal((await agent.reportEpisode(a, b)).status, 204);
      assert.equal((await agent.reportDiagResult(a)).status, 204);
    } finally {
      await coord.stop();
    }
  });

  test('hostile values in every sink run no script and add no element', async () => {
    const values = JSON.parse(fixture('values'));
    const pages = { plain: fixture('plain'), hostile: fixture('hostile') };
    const posted = [];
    const server = http.createServer((req, res) => {
      const url = new URL(req.url, 'http://x');
      if (req.method === 'GET' && pages[url.pathname.slice(1)]) {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        return res.end(pages[url.pathname.slice(1)]);
      }
      if (req.method === 'GET' && url.pathname === '/htmx.min.js') {
        res.writeHead(200, { 'Content-Type': 'text/javascript' });
        return res.end(fs.readFileSync(htmxFile));
      }
      if (req.method === 'POST' && url.pathname === '/ui/echo') {
        let body = '';
        req.on('data', (d) => { body += d; });
        req.on('end', () => {
          posted.push({ kase: Number(url.searchParams.get('case')), v: new URLSearchParams(body).get('v') });
          res.writeHead(204);
          res.end();
        });
        return undefined;
      }
      if (url.pathname === '/favicon.ico') {
        res.writeHead(204);
        return res.end();
      }
      res.writeHead(404);
      return res.end();
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const base = `http://127.0.0.1:${server.address().port}`;
    try {
      const shapes = {};
      for (const name of ['plain', 'hostile']) {
        const page = await browser.newPage();
        const w = watch(page);
        await page.goto(`${base}/${name}`, { waitUntil: 'networkidle0' });
        assert.ok(await page.evaluate(() => typeof window.htmx === 'object'), 'htmx loaded');
        shapes[name] = await page.evaluate(() => Array.from(document.querySelectorAll('*'), (e) =>
          `${e.tagName}[${Array.from(e.attributes, (a) => a.name).sort().join(',')}]`));
        await screens.shot(page, `fixture-${name}`, name === 'hostile' ? 'hostile values in every sink' : 'plain values');
        if (name === 'hostile') {
          const seen = await page.evaluate(() => Array.from(document.querySelectorAll('section.case'), (s) => {
            const div = s.querySelector('.sinks');
            const a = s.querySelector('a.link');
            const url = new URL(a.href);
            return {
              title: div.title,
              name: div.dataset.name,
              text: s.querySelector('.text').textContent,
              textarea: s.querySelector('.ta').value,
              input: s.querySelector('.in').value,
              protocol: url.protocol,
              host: url.host,
              segment: decodeURIComponent(url.pathname.slice('/ui/devices/'.length)),
              next: url.searchParams.get('next'),
              vals: JSON.parse(s.querySelector('button.post').getAttribute('hx-vals')).v,
            };
          }));
          assert.equal(seen.length, values.length);
          seen.forEach((s, i) => {
            const v = values[i];
            assert.deepEqual(s, { title: v, name: v, text: v, textarea: v, input: v, protocol: 'http:',
              host: new URL(base).host, segment: v, next: v, vals: v }, `case ${i}`);
          });
          const script = await page.evaluate(() => JSON.parse(document.getElementById('values').textContent));
          assert.deepEqual(script, values);
          assert.equal(await page.title(), values[0]);
          // htmx sends each hx-vals value back as it was put in.
          for (const btn of await page.$$('button.post')) await btn.click();
          const until = Date.now() + 10000;
          while (posted.length < values.length && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
          posted.sort((x, y) => x.kase - y.kase);
          assert.deepEqual(posted.map((p) => p.v), values);
          await screens.shot(page, 'fixture-hostile-after-posts', 'after every button posted');
        }
        assert.deepEqual(w.problems(), []);
        await page.close();
      }
      assert.deepEqual(shapes.hostile, shapes.plain);
    } finally {
      server.close();
    }
  });
});
