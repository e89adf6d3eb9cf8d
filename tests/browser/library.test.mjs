// Home, book page and navigation in a real browser over a scraped library.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { settled, startWorld } from './harness.mjs';

let world;
before(async () => {
  world = await startWorld();
});
after(async () => {
  await world?.stop();
});

describe('navigation', () => {
  test('links swap the main element and push addresses that reload whole', async () => {
    const page = await world.page();
    await page.goto(world.base + '/');
    const titleBefore = await page.title();
    assert.equal(titleBefore, 'Home — quillery');
    await page.evaluate(() => { window.__sameDocument = true; });

    await page.click('#books-grid a[data-slug="the-gate"]');
    await page.waitForURL(world.base + '/books/the-gate');
    await page.waitForSelector('#chapter-list');
    // A swap, not a load: the window keeps its state, and the title follows
    // the page.
    assert.equal(await page.evaluate(() => window.__sameDocument), true);
    assert.equal(await page.title(), 'The Gate of Oaths — quillery');

    await page.click('.chapter-row[data-chapter="2"]');
    await page.waitForURL(world.base + '/books/the-gate/chapters/2');
    await page.waitForSelector('#chapter-article');
    assert.equal(await page.evaluate(() => window.__sameDocument), true);
    assert.equal(await page.locator('#main-content').count(), 1);

    // The pushed address reloads as a whole document with the same content.
    await page.reload();
    assert.equal(await page.evaluate(() => window.__sameDocument), undefined);
    assert.equal(await page.title(), 'Chapter 2: ' + (await page.locator('#chapter-list-btn span').first().textContent()).replace(/^Chapter 2: /, '') + ' — quillery');
    assert.match(await page.locator('#chapter-article .chapter-heading-line').textContent(), /^2 Chapter 2: /);

    // Back twice: the book page, then home, each answered by the server
    // into the main element.
    await page.goBack();
    await page.waitForURL(world.base + '/books/the-gate');
    await page.waitForSelector('#chapter-list');
    await page.goBack();
    await page.waitForURL(world.base + '/');
    await page.waitForSelector('#books-grid');
    assert.equal(await page.locator('#main-content').count(), 1);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('home', () => {
  test('count line and filter', async () => {
    const page = await world.page();
    await page.goto(world.base + '/');
    assert.match(await page.locator('p', { hasText: 'on disk' }).textContent(), /^4 books on disk$/);
    const visible = () => page.locator('#books-grid a[data-slug]:visible').evaluateAll(
      (els) => els.map((e) => e.dataset.slug));
    assert.equal((await visible()).length, 4);
    assert.equal(await page.locator('#filter-count').isVisible(), false);

    await page.fill('#filter-input', '  ACTION ');
    assert.deepEqual((await visible()).sort(), ['iron-crown', 'the-gate']);
    assert.equal(await page.locator('#filter-count').textContent(), '2 results');

    await page.fill('#filter-input', 'ada reed');
    assert.deepEqual(await visible(), ['river-song']);
    assert.equal(await page.locator('#filter-count').textContent(), '1 result');

    await page.fill('#filter-input', 'nothing like this');
    assert.deepEqual(await visible(), []);
    assert.equal(await page.locator('#filter-count').textContent(), '0 results');

    await page.fill('#filter-input', '');
    assert.equal((await visible()).length, 4);
    assert.equal(await page.locator('#filter-count').isVisible(), false);
    await page.context().close();
  });

  test('continue reading: from saved progress, never doubled, dismissed', async () => {
    const page = await world.page();
    // Only this browser's record counts here; the server keeps no places.
    const kept = await (await fetch(world.base + '/api/progress')).json();
    for (const slug of Object.keys(kept)) {
      await fetch(world.base + '/api/progress/' + encodeURIComponent(slug), { method: 'DELETE' });
    }
    await page.goto(world.base + '/');
    await page.evaluate(() => localStorage.setItem('reading_progress',
      JSON.stringify({ 'iron-crown': 3, 'gone-book': 4, 'river-song': 0 })));
    await page.reload();
    const cards = page.locator('#continue-reading-grid a[data-slug]');
    const items = page.locator('#continue-reading-grid > .continue-item');
    assert.equal(await page.locator('#continue-reading-section').isVisible(), true);
    assert.deepEqual(await cards.evaluateAll((els) => els.map((e) => e.dataset.slug)),
      ['iron-crown', 'river-song']);
    assert.equal(await cards.nth(0).locator('.chapter-progress-line').textContent(), 'Ch 3');
    assert.equal(await cards.nth(1).locator('.chapter-progress-line').count(), 0);
    // The author line comes before the progress line.
    assert.equal(await cards.nth(0).locator('.card-text > p').first().textContent(), 'Bo Stark');
    // The card in the grid stays where it was.
    assert.equal(await page.locator('#books-grid a[data-slug="iron-crown"]').count(), 1);

    // Away and back twice through htmx: still one card each.
    for (let i = 0; i < 2; i++) {
      await page.click('#books-grid a[data-slug="river-song"]');
      await page.waitForSelector('#chapter-list');
      await page.click('text=← All books');
      await page.waitForSelector('#continue-reading-grid a[data-slug]');
      await settled(page);
    }
    assert.equal(await cards.count(), 2);

    // A new card's link works through htmx.
    await cards.nth(0).click();
    await page.waitForURL(world.base + '/books/iron-crown/chapters/3');
    await page.goBack();
    await page.waitForSelector('#continue-reading-grid a[data-slug]');

    // Dismiss: no navigation, the card slides away and the entry is gone.
    await items.nth(0).hover();
    await items.nth(0).locator('button[title="Remove from continue reading"]').click();
    await page.waitForTimeout(100);
    assert.match(await items.nth(0).evaluate((e) => e.style.transform), /translateX\(-60px\)/);
    await page.waitForFunction(() => document.querySelectorAll('#continue-reading-grid a[data-slug]').length === 1);
    assert.equal(page.url(), world.base + '/');
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('reading_progress')));
    assert.deepEqual(Object.keys(stored).sort(), ['gone-book', 'river-song']);
    await items.nth(0).hover();
    await items.nth(0).locator('button').click();
    await page.waitForFunction(() => document.querySelectorAll('#continue-reading-grid a[data-slug]').length === 0);
    assert.equal(await page.locator('#continue-reading-section').isVisible(), false);

    // An unreadable record gives no row.
    await page.evaluate(() => localStorage.setItem('reading_progress', '{nope'));
    await page.reload();
    assert.equal(await page.locator('#continue-reading-section').isVisible(), false);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('book page', () => {
  test('120 chapters in pages of 50, swapped in with their page links', async () => {
    const page = await world.page();
    await page.goto(world.base + '/books/the-gate');
    const rows = () => page.locator('#chapter-list .chapter-row').evaluateAll(
      (els) => els.map((e) => Number(e.dataset.chapter)));
    assert.equal((await rows()).length, 50);
    assert.equal((await rows())[0], 1);

    await page.click('#chapter-pagination a:text-is("3")');
    await page.waitForURL(world.base + '/books/the-gate?page=3');
    await page.waitForFunction(() => document.querySelector('#chapter-list .chapter-row').dataset.chapter === '101');
    assert.deepEqual(await rows(), Array.from({ length: 20 }, (_, i) => 101 + i));
    // The page links were replaced: 3 is current, there is no next.
    assert.equal(await page.locator('#chapter-pagination [aria-current="page"]').textContent(), '3');
    assert.equal(await page.locator('#chapter-pagination a:text-is("»")').count(), 0);
    await page.click('#chapter-pagination a:text-is("«")');
    await page.waitForFunction(() => document.querySelector('#chapter-list .chapter-row').dataset.chapter === '51');
    assert.equal(await page.locator('#chapter-pagination [aria-current="page"]').textContent(), '2');

    // The fourth page does not exist.
    const status = await page.evaluate(async () => (await fetch('/books/the-gate/chapters-page?page=4')).status);
    assert.equal(status, 204);
    // A reload of the pushed address shows that page.
    await page.reload();
    assert.equal((await rows())[0], 51);
    assert.equal(await page.locator('#chapter-pagination [aria-current="page"]').textContent(), '2');
    await page.context().close();
  });

  test('resume and latest bars follow the saved progress', async () => {
    const page = await world.page();
    // Earlier tests read the book; the server's place would win over this
    // browser's own record.
    await fetch(world.base + '/api/progress/the-gate', { method: 'DELETE' });
    await page.goto(world.base + '/books/the-gate');
    assert.equal(await page.locator('#latest-bar').isVisible(), true);
    assert.equal(await page.locator('#resume-bar').isVisible(), false);
    assert.match(await page.locator('#latest-bar a').textContent(), /Latest — Chapter 120/);

    await page.evaluate(() => localStorage.setItem('reading_progress', JSON.stringify({ 'the-gate': 7 })));
    await page.reload();
    assert.equal(await page.locator('#latest-bar').isVisible(), false);
    assert.equal(await page.locator('#resume-bar').isVisible(), true);
    assert.equal(await page.locator('#resume-chapter-num').textContent(), '7');
    assert.equal(await page.locator('.chapter-row[data-chapter="7"] .progress-dot').isVisible(), true);
    assert.equal(await page.locator('.chapter-row[data-chapter="8"] .progress-dot').isVisible(), false);

    // Progress on another page is marked after the page change too.
    await page.evaluate(() => localStorage.setItem('reading_progress', JSON.stringify({ 'the-gate': 77 })));
    await page.click('#chapter-pagination a:text-is("2")');
    await page.waitForFunction(() => {
      const dot = document.querySelector('.chapter-row[data-chapter="77"] .progress-dot');
      return dot && !dot.classList.contains('hidden');
    });

    await page.click('#resume-link');
    await page.waitForURL(world.base + '/books/the-gate/chapters/77');
    await page.waitForSelector('#chapter-article');
    await page.context().close();
  });

  test('summary overlay splits paragraphs; cover overlay', async () => {
    const page = await world.page();
    await page.goto(world.base + '/books/the-gate');
    await page.click('p[data-full]');
    assert.equal(await page.locator('#summary-zoom-overlay').isVisible(), true);
    assert.deepEqual(await page.locator('#summary-zoom-text p').allTextContents(), [
      'A smith finds a gate that answers oaths.',
      'Every promise opens a road.',
      'Every broken one closes a door.',
    ]);
    // A click inside the panel keeps it open, one on the backdrop closes it.
    await page.click('#summary-zoom-text');
    assert.equal(await page.locator('#summary-zoom-overlay').isVisible(), true);
    await page.mouse.click(5, 5);
    assert.equal(await page.locator('#summary-zoom-overlay').isVisible(), false);
    await page.click('p[data-full]');
    await page.click('#summary-zoom-overlay button:text-is("Close")');
    assert.equal(await page.locator('#summary-zoom-overlay').isVisible(), false);

    // Paragraphs at line feeds win.
    const parts = await page.evaluate(() => {
      const el = document.createElement('p');
      el.setAttribute('data-full', 'One.  Still one.\n\nTwo.');
      document.body.appendChild(el);
      window.openSummary(el);
      return Array.from(document.querySelectorAll('#summary-zoom-text p')).map((p) => p.textContent);
    });
    assert.deepEqual(parts, ['One.  Still one.', 'Two.']);

    await page.click('#summary-zoom-overlay button:text-is("Close")');
    await page.click('#cover-thumb');
    assert.equal(await page.locator('#cover-zoom-overlay').isVisible(), true);
    assert.equal(await page.locator('#cover-zoom-img').getAttribute('src'),
      world.base + '/books/the-gate/cover');
    await page.click('#cover-zoom-overlay');
    assert.equal(await page.locator('#cover-zoom-overlay').isVisible(), false);
    await page.context().close();
  });
});
