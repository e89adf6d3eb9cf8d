// A page of another origin (another port on the same loopback address, as
// any site the owner visits could be) cannot start a scrape: neither with a
// form it submits nor with fetch.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, describe, test } from 'node:test';
import { startWorld } from './harness.mjs';

let world;
let attacker;
let attackerURL;

function attackerPage(base, bookURL) {
  return `<!DOCTYPE html><html><body>
<form id="f" method="post" action="${base}/ui/scrape/book">
<input name="url" value="${bookURL}"></form>
<form id="g" method="post" action="${base}/scrape" enctype="text/plain">
<input name='{"url":"${bookURL}","x":"' value='"}'></form>
<script>
window.fetchResult = (async () => {
  const out = [];
  for (const [path, body] of [['/scrape/book', JSON.stringify({ url: '${bookURL}' })], ['/scrape', '']]) {
    try {
      const r = await fetch('${base}' + path, { method: 'POST', mode: 'no-cors', body,
        headers: { 'Content-Type': 'text/plain' } });
      out.push(r.type);
    } catch (e) {
      out.push('error');
    }
  }
  return out;
})();
</script></body></html>`;
}

before(async () => {
  world = await startWorld({ scrape: ['the-gate'] });
  const bookURL = `${world.siteURL}/book/new-dawn`;
  attacker = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(attackerPage(world.base, bookURL));
  });
  await new Promise((r) => attacker.listen(0, '127.0.0.1', r));
  attackerURL = `http://127.0.0.1:${attacker.address().port}/`;
});
after(async () => {
  await new Promise((r) => (attacker ? attacker.close(r) : r()));
  await world?.stop();
});

async function status() {
  return (await (await fetch(world.base + '/ui/scrape/status')).text());
}

describe('another origin', () => {
  test('cannot start a scrape with fetch or a form', async () => {
    const page = await world.page();
    const refused = [];
    page.on('response', (r) => {
      if (r.url().startsWith(world.base) && r.request().method() === 'POST') refused.push(r.status());
    });
    await page.goto(attackerURL);
    await page.evaluate(() => window.fetchResult);
    for (const form of ['#f', '#g']) {
      await page.goto(attackerURL);
      await Promise.all([page.waitForNavigation(), page.evaluate((f) => document.querySelector(f).submit(), form)]);
      assert.match(await page.content(), /403 Forbidden: cross-site request/);
    }
    assert.ok(refused.length >= 2, `responses seen: ${refused}`);
    for (const s of refused) assert.equal(s, 403);
    assert.match(await status(), /No scrape has been started/);
    assert.ok(!world.serveLog.some((l) => l.includes('new-dawn')), 'the book was fetched');
  });

  test('the server\'s own page still can', async () => {
    const page = await world.page();
    await page.goto(world.base + '/scrape');
    const got = await page.evaluate(async (url) => {
      const r = await fetch('/scrape/book', { method: 'POST', body: JSON.stringify({ url }) });
      return r.status;
    }, `${world.siteURL}/book/new-dawn`);
    assert.equal(got, 202);
    for (let i = 0; i < 100 && /Scraping/.test(await status()); i++) {
      await new Promise((r) => setTimeout(r, 50));
    }
  });
});
