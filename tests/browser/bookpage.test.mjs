// The book page of a long book at phone and desktop size: it opens its
// chapter list on the page that holds the resume chapter, compact page links
// named by their chapter ranges, "Go to chapter", and "Start reading" for a
// book not yet started.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { settled, startWorld } from './harness.mjs';

let world;
// A book of its own for each test and size: a reader page closing sends its
// place to the server later, and must not move another test's book.
const book = (slug, chapters) => ({ slug, title: 'The Long Road', author: 'Ann Vale', status: 'Ongoing',
  genres: ['Fantasy'], chapters });
const SIZES = ['phone', 'desktop'];

before(async () => {
  world = await startWorld({ books: SIZES.flatMap((s) => [book(`fresh-${s}`, 600), book(`resume-${s}`, 600),
    book(`jump-${s}`, 200)]) });
});
after(async () => {
  await world?.stop();
});

const rows = (page) => page.locator('#chapter-list .chapter-row').evaluateAll(
  (els) => els.map((e) => Number(e.dataset.chapter)));
const pageLinks = (page) => page.locator('#chapter-pagination > *').evaluateAll(
  (els) => els.map((e) => (e.getAttribute('aria-current') ? `[${e.textContent}]` : e.textContent)));

for (const size of SIZES) {
  describe(`book page (${size})`, () => {
    test('a book not started offers chapter 1; the list opens on page 1', async () => {
      const page = await world.page(size);
      await page.goto(world.base + `/books/fresh-${size}`);
      assert.match(await page.locator('a', { hasText: 'Start reading' }).textContent(), /Start reading — Chapter 1$/);
      assert.equal((await rows(page))[0], 1);
      assert.deepEqual(await pageLinks(page), ['[1]', '2', '3', '4', '…', '12', '»']);
      await page.click('a:text("Start reading")');
      await page.waitForURL(world.base + `/books/fresh-${size}/chapters/1`);
      await page.context().close();
    });

    test('resuming chapter 385 opens the list on its page, with compact links named by range', async () => {
      const page = await world.page(size);
      await page.goto(world.base + '/');
      await page.evaluate((slug) => localStorage.setItem('reading_progress', JSON.stringify({ [slug]: 385 })),
        `resume-${size}`);
      await page.goto(world.base + `/books/resume-${size}`);
      await page.waitForFunction(() => document.querySelector('#chapter-list .chapter-row')?.dataset.chapter === '351');
      assert.deepEqual(await rows(page), Array.from({ length: 50 }, (_, i) => 351 + i));
      assert.deepEqual(await pageLinks(page), ['«', '1', '…', '7', '[8]', '9', '…', '12', '»']);
      assert.equal(await page.locator('#chapter-pagination a:text-is("9")').getAttribute('aria-label'),
        'Page 9: Chapters 401–450');
      await page.locator('.chapter-row[data-chapter="385"] .progress-dot').waitFor({ state: 'visible' });
      // Every page link is a finger's size on a phone.
      if (size === 'phone') {
        for (const box of await page.locator('#chapter-pagination .page-link').evaluateAll(
          (els) => els.map((e) => e.getBoundingClientRect().toJSON()))) {
          assert.ok(box.width >= 44 && box.height >= 44, JSON.stringify(box));
        }
      }
      await page.context().close();
    });

    test('Go to chapter opens that chapter, and names one that is not there', async () => {
      const page = await world.page(size);
      await page.goto(world.base + `/books/jump-${size}`);
      await page.fill('#book-jump-n', '999');
      await page.click('#book-jump button');
      await settled(page);
      assert.equal(await page.locator('#book-jump-note').textContent(), 'There is no chapter 999 in this book.');
      assert.equal(page.url(), world.base + `/books/jump-${size}`);
      await page.fill('#book-jump-n', '151');
      await page.press('#book-jump-n', 'Enter');
      await page.waitForURL(world.base + `/books/jump-${size}/chapters/151`);
      await page.waitForSelector('#chapter-article');
      assert.match(await page.locator('h1').textContent(), /^Chapter 151/);
      assert.equal(await page.evaluate(() => window.scrollY), 0);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });
}
