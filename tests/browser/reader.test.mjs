// The chapter reader in a real browser: drawer, neighbours, double tap,
// settings panel and the saved reading progress.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { settled, startWorld } from './harness.mjs';

let world;
before(async () => {
  world = await startWorld({ scrape: ['the-gate', 'river-song'] });
});
after(async () => {
  await world?.stop();
});

const progress = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('reading_progress') || '{}'));

describe('reader', () => {
  test('the drawer opens scrolled to the current chapter and closes outside', async () => {
    const page = await world.page('phone');
    await page.goto(world.base + '/books/the-gate/chapters/100');
    const panel = page.locator('#chapter-list-panel');
    const arrow = page.locator('#chapter-list-btn span').last();
    assert.equal(await panel.isVisible(), false);
    assert.equal(await arrow.textContent(), '▼');
    await page.click('#chapter-list-btn');
    assert.equal(await panel.isVisible(), true);
    assert.equal(await arrow.textContent(), '▲');
    // The page carries this chapter and its neighbours; the whole list
    // follows from the drawer address.
    await page.waitForFunction(() => document.querySelectorAll('#chapter-list-panel a').length === 120);
    const cur = panel.locator('[data-current="1"]');
    assert.equal(await cur.getAttribute('aria-selected'), 'true');
    assert.match(await cur.textContent(), /Chapter 100: .*▶ now$/);
    // The current entry sits in the middle of the drawer's view.
    const where = await page.evaluate(() => {
      // The list scrolls beneath the jump field.
      const p = document.getElementById('chapter-list-items');
      const c = p.querySelector('[data-current="1"]');
      const mid = c.offsetTop + c.offsetHeight / 2 - p.scrollTop;
      return { scrolled: p.scrollTop, mid, height: p.clientHeight };
    });
    assert.ok(where.scrolled > 0);
    assert.ok(Math.abs(where.mid - where.height / 2) < 40, JSON.stringify(where));
    assert.equal(await panel.locator('a[aria-selected="true"]').count(), 1);

    // A click below the drawer, on the text.
    await page.mouse.click(200, 700);
    assert.equal(await panel.isVisible(), false);
    assert.equal(await arrow.textContent(), '▼');

    // The settings panel: the drawer closes when it opens; outside closes it.
    await page.click('#chapter-list-btn');
    await page.click('#settings-btn');
    assert.equal(await panel.isVisible(), false);
    assert.equal(await page.locator('#settings-panel').isVisible(), true);
    await page.click('#text-larger');
    assert.equal(await page.locator('#settings-panel').isVisible(), true);
    await page.mouse.click(200, 300);
    assert.equal(await page.locator('#settings-panel').isVisible(), false);

    // An entry of the drawer goes to its chapter and closes the drawer.
    await page.click('#chapter-list-btn');
    await panel.locator('a[href$="/chapters/98"]').click();
    await page.waitForURL(world.base + '/books/the-gate/chapters/98');
    await page.waitForSelector('#chapter-article');
    assert.equal(await page.locator('#chapter-list-panel').isVisible(), false);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('previous and next links; a chapter read 5 seconds is saved, other books kept', async () => {
    const page = await world.page();
    await page.goto(world.base + '/books/the-gate/chapters/1');
    assert.equal(await page.locator('#mini-player a[title="Previous chapter"]').count(), 0);
    await page.waitForTimeout(5300);
    assert.equal((await progress(page))['the-gate'], 1);
    await page.click('#mini-player a[title="Next chapter"]');
    await page.waitForURL(world.base + '/books/the-gate/chapters/2');
    await page.waitForFunction(() => document.querySelector('#player-title').textContent === 'Ch.\u00a02');
    await page.waitForTimeout(5300);
    assert.equal((await progress(page))['the-gate'], 2);
    await page.click('#mini-player a[title="Previous chapter"]');
    await page.waitForURL(world.base + '/books/the-gate/chapters/1');
    await settled(page);

    await page.goto(world.base + '/books/the-gate/chapters/120');
    assert.equal(await page.locator('#mini-player a[title="Next chapter"]').count(), 0);
    await page.evaluate(() => localStorage.setItem('reading_progress', JSON.stringify({ other: 4 })));
    await page.reload();
    await page.waitForTimeout(5300);
    assert.deepEqual(await progress(page), { other: 4, 'the-gate': 120 });
    // Another book keeps its own entry.
    await page.goto(world.base + '/books/river-song/chapters/2');
    await page.waitForTimeout(5300);
    assert.deepEqual(await progress(page), { other: 4, 'the-gate': 120, 'river-song': 2 });
    await page.context().close();
  });

  test('double tap: right goes on, left goes back, links and ends do nothing', async () => {
    const page = await world.page('phone');
    await page.goto(world.base + '/books/the-gate/chapters/1');
    const para = await page.locator('#chapter-article p').nth(1).boundingBox();
    const y = para.y + para.height / 2;
    // Left on the first chapter: nothing.
    await page.touchscreen.tap(40, y);
    await page.touchscreen.tap(40, y);
    await page.waitForTimeout(400);
    assert.equal(page.url(), world.base + '/books/the-gate/chapters/1');
    // Two taps on a link are not a double tap.
    const link = await page.locator('#reader-header a[title="Back to chapter list"]').boundingBox();
    await page.evaluate(() => {
      document.querySelector('#reader-header a[title="Back to chapter list"]').addEventListener(
        'click', (e) => { e.preventDefault(); e.stopPropagation(); }, true);
    });
    await page.touchscreen.tap(link.x + 5, link.y + 5);
    await page.touchscreen.tap(link.x + 5, link.y + 5);
    await page.waitForTimeout(400);
    assert.equal(page.url(), world.base + '/books/the-gate/chapters/1');
    // Right, twice: the next chapter as a whole page.
    await Promise.all([
      page.waitForURL(world.base + '/books/the-gate/chapters/2', { waitUntil: 'load' }),
      (async () => {
        await page.touchscreen.tap(350, y);
        await page.touchscreen.tap(350, y);
      })(),
    ]);
    // Taps on both halves are not a double tap.
    await page.touchscreen.tap(350, y);
    await page.touchscreen.tap(40, y);
    await page.waitForTimeout(400);
    assert.equal(page.url(), world.base + '/books/the-gate/chapters/2');
    await Promise.all([
      page.waitForURL(world.base + '/books/the-gate/chapters/1', { waitUntil: 'load' }),
      (async () => {
        await page.touchscreen.tap(40, y);
        await page.touchscreen.tap(40, y);
      })(),
    ]);
    await page.goto(world.base + '/books/the-gate/chapters/120');
    await page.touchscreen.tap(350, y);
    await page.touchscreen.tap(350, y);
    await page.waitForTimeout(400);
    assert.equal(page.url(), world.base + '/books/the-gate/chapters/120');
    await page.context().close();
  });
});
