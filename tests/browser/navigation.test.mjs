// Moving around the interface: every swap of the main content opens at its
// top with the page's own title, covers come only from quillery, and a
// missing page is a page of the library with a way home.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { settled, startWorld } from './harness.mjs';

let world;
before(async () => {
  world = await startWorld({ scrape: ['the-gate', 'river-song'], site: { chapter_paragraphs: 30 } });
});
after(async () => {
  await world?.stop();
});

async function toBottom(page) {
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  await page.waitForFunction(() => window.scrollY > 200);
}

// Waits for the address and the swap, then gives the scroll and the title.
async function arrived(page, path) {
  await page.waitForURL(world.base + path);
  await settled(page);
  return page.evaluate(() => ({
    y: window.scrollY,
    title: document.title,
    h1: (document.querySelector('main h1') || {}).textContent || '',
  }));
}

for (const size of ['phone', 'desktop']) {
  describe(`navigation (${size})`, () => {
    test('every kind of swap opens at the top with the page title', async () => {
      const page = await world.page(size);
      await page.goto(world.base + '/books/the-gate/chapters/5');
      const first = await page.evaluate(() => document.title);
      assert.match(first, /— quillery$/);

      // The steps: how to leave from the bottom of a page, and where to.
      const steps = [
        ['next at the end of the text', '#chapter-article ~ nav a:has-text("Next")', '/books/the-gate/chapters/6'],
        ['previous at the end of the text', '#chapter-article ~ nav a:has-text("Previous")', '/books/the-gate/chapters/5'],
        ["the player's next", '#mini-player a[title="Next chapter"]', '/books/the-gate/chapters/6'],
        ['a pick from the drawer', async () => {
          await page.click('#chapter-list-btn');
          await page.locator('#chapter-list-panel a[href$="/chapters/40"]').click();
        }, '/books/the-gate/chapters/40'],
        ['the chapter list', '#reader-header a[title="Back to chapter list"]', '/books/the-gate'],
        ['a chapter row', '#chapter-list a[data-chapter="3"]', '/books/the-gate/chapters/3'],
      ];
      const seen = new Set([first]);
      for (const [name, how, path] of steps) {
        await toBottom(page);
        if (typeof how === 'string') await page.locator(how).first().click();
        else await how();
        const at = await arrived(page, path);
        assert.equal(at.y, 0, name);
        assert.equal(at.title, at.h1.trim() + ' — quillery', name);
        seen.add(at.title);
      }
      // The titles really changed along the way.
      assert.ok(seen.size >= 4, [...seen].join(' | '));

      // Going back restores the book page with its title.
      await page.goBack();
      await page.waitForURL(world.base + '/books/the-gate');
      await page.waitForFunction(() => document.title.startsWith('The Gate of Oaths'));
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });

    test('covers are asked only of quillery', async () => {
      const page = await world.page(size);
      const asked = [];
      page.on('request', (r) => asked.push(r.url()));
      await page.goto(world.base + '/');
      await page.waitForFunction(() => {
        const img = document.querySelector('#books-grid a[data-slug="the-gate"] img');
        return img && img.complete && img.naturalWidth > 0;
      });
      const home = await page.locator('#books-grid a[data-slug="the-gate"] img').getAttribute('src');
      assert.equal(home, '/books/the-gate/cover');
      await page.locator('#books-grid a[data-slug="the-gate"]').click();
      await arrived(page, '/books/the-gate');
      await page.waitForFunction(() => {
        const img = document.getElementById('cover-thumb');
        return img && img.complete && img.naturalWidth > 0;
      });
      await page.goto(world.base + '/books/the-gate/chapters/1');
      await page.goto(world.base + '/books/the-gate');
      const elsewhere = asked.filter((u) => !u.startsWith(world.base + '/') && !u.startsWith('data:'));
      assert.deepEqual(elsewhere, []);
      assert.ok(asked.includes(world.base + '/books/the-gate/cover'));
      await page.context().close();
    });

    test('a missing page is a page of the library with a way home', async () => {
      const page = await world.page(size);
      for (const path of ['/no/such/page', '/books/none', '/books/the-gate/chapters/999']) {
        const res = await page.goto(world.base + path);
        assert.equal(res.status(), 404, path);
        assert.equal(await page.locator('h1').count(), 1);
        assert.equal(await page.locator('h1').textContent(), 'Page not found');
        assert.equal(await page.title(), 'Page not found — quillery');
      }
      await page.locator('a:has-text("Back to the library")').click();
      await page.waitForURL(world.base + '/');
      await page.waitForSelector('#books-grid');
      await page.context().close();
    });
  });
}
