// What the pages load and how they hold up without help: nothing from any
// host but quillery, styled with JavaScript off, and the chapter drawer's
// list kept by the browser and revalidated.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startWorld } from './harness.mjs';

let world;
before(async () => {
  world = await startWorld({ scrape: ['the-gate', 'river-song'] });
});
after(async () => {
  await world?.stop();
});

const PAGES = ['/', '/books/the-gate', '/books/the-gate/chapters/100', '/scrape', '/ranking'];

describe('light pages', () => {
  test('scripts and styles come from quillery alone, with default settings', async () => {
    const page = await world.page('phone');
    const requests = [];
    page.on('request', (r) => requests.push({ url: r.url(), type: r.resourceType() }));
    for (const path of PAGES) {
      await page.goto(world.base + path, { waitUntil: 'networkidle' });
    }
    const base = new URL(world.base);
    const foreign = requests.filter((r) => {
      const u = new URL(r.url);
      return u.protocol !== 'data:' && u.host !== base.host;
    });
    assert.deepEqual(foreign, []);
    // The pages did load a stylesheet and a script, from here.
    const kinds = new Set(requests.map((r) => r.type));
    assert.ok(kinds.has('stylesheet'), JSON.stringify(requests));
    assert.ok(kinds.has('script'), JSON.stringify(requests));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('every page is styled with JavaScript off', async () => {
    const page = await world.page('phone', { javaScriptEnabled: false });
    for (const path of PAGES) {
      await page.goto(world.base + path);
      const style = await page.evaluate(() => {
        const b = getComputedStyle(document.body);
        const h1 = document.querySelector('h1');
        return { bg: b.backgroundColor, font: b.fontFamily, h1: h1 ? getComputedStyle(h1).fontWeight : '' };
      });
      // The dark theme's page colour, the sans stack and bold headings come
      // from the stylesheet only: unstyled, the body is transparent in Times.
      assert.equal(style.bg, 'rgb(9, 9, 11)', path);
      assert.match(style.font, /sans-serif/, path);
      assert.equal(style.h1, '700', path);
    }
    await page.goto(world.base + '/books/the-gate/chapters/100');
    const article = await page.evaluate(() => {
      const a = getComputedStyle(document.getElementById('chapter-article'));
      return { size: a.fontSize, leading: a.lineHeight, color: a.color };
    });
    assert.equal(article.size, '17px');
    assert.equal(article.leading, `${17 * 1.8}px`);
    assert.notEqual(article.color, 'rgb(0, 0, 0)');
    await page.context().close();
  });

  test('the drawer list is fetched on first open, kept, and revalidated with 304', async () => {
    const page = await world.page('phone');
    // The network's own view: a revalidated reply reaches the page as the
    // cached 200, but the wire carried the tag and a 304 (the raw status is
    // in the extra information).
    const drawer = [];
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Network.enable');
    const sentTag = new Map();
    cdp.on('Network.requestWillBeSentExtraInfo', (e) => {
      const h = e.headers || {};
      sentTag.set(e.requestId, h['If-None-Match'] || h['if-none-match'] || '');
    });
    const wireStatus = new Map();
    cdp.on('Network.responseReceivedExtraInfo', (e) => wireStatus.set(e.requestId, e.statusCode));
    cdp.on('Network.responseReceived', (e) => {
      if (e.response.url.endsWith('/books/the-gate/drawer')) drawer.push({ id: e.requestId });
    });
    const status = (i) => wireStatus.get(drawer[i].id);
    await page.goto(world.base + '/books/the-gate/chapters/50');
    assert.equal(await page.locator('#chapter-list-panel a').count(), 0);
    await page.waitForTimeout(200);
    assert.equal(drawer.length, 0, 'nothing is fetched before the drawer opens');

    await page.click('#chapter-list-btn');
    await page.waitForFunction(() => document.querySelectorAll('#chapter-list-panel a').length === 120);
    assert.equal(drawer.length, 1);
    assert.equal(status(0), 200);

    // The next chapter, by the drawer: the kept list shows at once, marked
    // and centred on the new chapter, and the server is asked with the tag.
    await page.locator('#chapter-list-panel a[href$="/chapters/51"]').click();
    await page.waitForURL(world.base + '/books/the-gate/chapters/51');
    await page.click('#chapter-list-btn');
    assert.equal(await page.locator('#chapter-list-panel a').count(), 120);
    const cur = page.locator('#chapter-list-panel [data-current="1"]');
    assert.equal(await cur.count(), 1);
    assert.equal(await cur.getAttribute('data-n'), '51');
    assert.match(await cur.textContent(), /▶ now$/);
    const where = await page.evaluate(() => {
      // The list scrolls beneath the jump field.
      const p = document.getElementById('chapter-list-items');
      const c = p.querySelector('[data-current="1"]');
      return { mid: c.offsetTop + c.offsetHeight / 2 - p.scrollTop, height: p.clientHeight };
    });
    assert.ok(Math.abs(where.mid - where.height / 2) < 40, JSON.stringify(where));
    for (let i = 0; i < 40 && drawer.length < 2; i++) await page.waitForTimeout(50);
    assert.equal(drawer.length, 2);
    assert.ok((sentTag.get(drawer[1].id) || '').length > 0, JSON.stringify([...sentTag]));
    assert.equal(status(1), 304);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
