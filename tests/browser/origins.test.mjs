// With its default settings no page makes the browser load an image, script,
// style, font or sound from any host but quillery: the ranking's covers of
// books outside the library come through quillery too, each fetched from the
// source site once and kept.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { settled, startWorld } from './harness.mjs';

let world;

before(async () => {
  world = await startWorld({ scrape: ['the-gate', 'river-song'], site: { generate_books: 12 } });
  const r = await fetch(world.base + '/ranking/refresh', { method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: 'pages=1' });
  assert.equal(r.status, 200);
  for (let i = 0; i < 400; i++) {
    if ((await fetch(world.base + '/ui/ranking/status')).headers.get('hx-redirect')) break;
    await new Promise((res) => setTimeout(res, 25));
  }
});
after(async () => {
  await world?.stop();
});

// name, address, what to do there.
const PAGES = [
  ['home', '/', null],
  ['add a book', '/scrape', async (p) => p.locator('#scrape-search').pressSequentially('gate')],
  ['book', '/books/the-gate', null],
  ['reader', '/books/the-gate/chapters/3', async (p) => {
    await p.click('#chapter-list-btn');
    await p.waitForSelector('#chapter-list-items a[href$="/chapters/60"]', { state: 'attached' });
    await p.click('#settings-btn');
  }],
  ['rankings', '/ranking', null],
  ['rankings, filtered in the page', '/ranking', async (p) => p.fill('#ranking-filter', 'novel')],
  ['ranking data', '/ranking/view', null],
  ['updates', '/updates', null],
  ['a missing page', '/no/such/page', null],
];
const LOADS = new Set(['image', 'script', 'stylesheet', 'font', 'media']);

async function siteCoverRequests() {
  const stats = await (await fetch(world.siteURL + '/_admin/stats')).json();
  return Object.entries(stats.requests).filter(([t]) => t.startsWith('/covers/'));
}

for (const size of ['phone', 'desktop']) {
  describe(`origins at ${size} size`, () => {
    test('every page loads what it shows from quillery alone', async () => {
      const page = await world.page(size);
      const loads = [];
      page.on('request', (r) => {
        if (LOADS.has(r.resourceType())) loads.push(`${r.resourceType()} ${r.url()}`);
      });
      for (const [name, path, act] of PAGES) {
        await page.goto(world.base + path, { waitUntil: 'networkidle' });
        if (act) await act(page);
        await settled(page);
        await page.waitForLoadState('networkidle');
        const elsewhere = loads.filter((l) => !l.split(' ')[1].startsWith(world.base + '/') &&
          !l.split(' ')[1].startsWith('data:'));
        assert.deepEqual(elsewhere, [], name);
      }
      assert.ok(loads.some((l) => l.startsWith('script ')), loads.join('\n'));
      assert.ok(loads.some((l) => l.startsWith('stylesheet ')), loads.join('\n'));
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });

    test('ranking covers of books outside the library show, fetched once from the site', async () => {
      const page = await world.page(size);
      await page.goto(world.base + '/ranking', { waitUntil: 'networkidle' });
      // A card outside the library, one in it, and then the cards the page
      // builds itself when filtering.
      // Every cover, lazy or not, is asked for and waited on.
      const shown = async () => {
        await page.evaluate(() => {
          for (const i of document.querySelectorAll('#ranking-grid img.ranking-cover')) i.loading = 'eager';
        });
        await page.waitForFunction(() => [...document.querySelectorAll('#ranking-grid img.ranking-cover')]
          .every((i) => i.complete));
        return page.evaluate(() => [...document.querySelectorAll('#ranking-grid img.ranking-cover')]
          .map((i) => ({ src: i.getAttribute('src'), loaded: i.complete && i.naturalWidth > 0 })));
      };
      for (const cards of [await shown(), await (async () => {
        await page.fill('#ranking-filter', 'novel');
        return shown();
      })()]) {
        const others = cards.filter((c) => c.src.startsWith('/ranking/covers/'));
        assert.ok(others.length >= 5, JSON.stringify(cards));
        for (const c of cards) {
          assert.match(c.src, /^\/(ranking\/covers\/[^/]+|books\/[^/]+\/thumbnail)$/);
          assert.ok(c.loaded, c.src);
        }
      }
      assert.ok((await shown()).length > 0);
      // However many pages showed them, the site was asked once for each.
      const asked = await siteCoverRequests();
      assert.ok(asked.length >= 5, JSON.stringify(asked));
      for (const [target, n] of asked) assert.equal(n, 1, target);
      await page.context().close();
    });
  });
}
