// The Updates page and "Check now" in a real browser: a book of the stand-in
// grows, a check brings its new chapters, a failing book is listed with its
// error, and home sorts by the same update times.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { BOOKS, settled, startWorld } from './harness.mjs';

let world;
before(async () => {
  world = await startWorld();
});
after(async () => {
  await world?.stop();
});

async function setSite(books, faults = []) {
  const config = JSON.stringify({ books, faults }).replaceAll('{site}', world.siteURL);
  const r = await fetch(world.siteURL + '/_admin/config', { method: 'POST', body: config });
  assert.equal(r.status, 200, await r.text());
}

async function checkNow(page) {
  await page.click('#check-now');
  await page.waitForSelector('#update-pill[data-state="done"], #update-pill[data-state="error"]',
    { timeout: 20000 });
  return (await page.locator('#update-pill').textContent()).trim();
}

describe('updates', () => {
  test('a check brings new chapters and shows them by day, failures with their error', async () => {
    const page = await world.page();
    await page.goto(world.base + '/');
    await page.click('nav a[href="/updates"]');
    await page.waitForURL(world.base + '/updates');
    await page.waitForSelector('#check-now');
    assert.equal(await page.title(), 'Updates — quillery');
    assert.match(await page.locator('#last-check').textContent(), /Last check: never/);
    assert.match(await page.locator('#next-check').textContent(), /Next check: \d{4}-\d\d-\d\d \d\d:\d\d UTC/);
    assert.match(await page.locator('main, #main-content').first().textContent(), /No new chapters yet/);

    // The Gate grows by three chapters; Iron Crown's page fails.
    const grown = BOOKS.map((b) => (b.slug === 'the-gate' ? { ...b, chapters: 123 } : b));
    await setSite(grown, [{ path: '^/book/iron-crown$', status: 503, body: 'site busy' }]);
    const pill = await checkNow(page);
    // River Song is completed and complete: not checked.
    assert.equal(pill, 'checked 3 books: 1 with 3 new chapters, 1 failed');

    await page.reload();
    await page.waitForSelector('.update-day');
    const entry = page.locator('.update-entry');
    assert.equal(await entry.count(), 1);
    assert.match(await entry.textContent(), /The Gate of Oaths\s*3 new chapters \(121–123\)/);
    assert.equal(await entry.locator('img').getAttribute('src'), '/books/the-gate/cover');
    assert.match(await page.locator('.update-day h2').textContent(), /^\w+day, +\d+ \w+ \d{4}$/);
    const failed = page.locator('#failed-checks li');
    assert.equal(await failed.count(), 1);
    assert.match(await failed.textContent(), /Iron Crown/);
    assert.match(await failed.textContent(), /503: site busy/);
    assert.match(await page.locator('#last-check time').textContent(), /^\d{4}-\d\d-\d\d \d\d:\d\d UTC$/);

    // The entry opens the first new chapter.
    await entry.click();
    await page.waitForURL(world.base + '/books/the-gate/chapters/121');
    await page.waitForSelector('#chapter-article');

    // A second check with the site mended: nothing new, no failure left.
    await setSite(grown);
    await page.goto(world.base + '/updates');
    assert.equal(await checkNow(page), 'checked 3 books: 0 with 0 new chapters');
    await page.reload();
    assert.equal(await page.locator('#failed-checks').count(), 0);
    assert.equal(await page.locator('.update-entry').count(), 1);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('home shows the chapters past the place the server keeps', async () => {
    // The Gate has 123 chapters on disk; a device read up to chapter 100.
    const put = await fetch(world.base + '/api/progress/the-gate', { method: 'PUT',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ chapter: 100, position: 0.5, updated: Date.now(), device: 'e-reader' }) });
    assert.equal(put.status, 200, await put.text());
    const page = await world.page();
    await page.goto(world.base + '/');
    const badge = page.locator('#books-grid a[data-slug="the-gate"] .bk-new');
    await badge.waitFor();
    assert.equal(await badge.textContent(), '23 new');
    // Books without a place, or read to their end, have none.
    assert.equal(await page.locator('#books-grid a[data-slug="river-song"] .bk-new').count(), 0);
    const end = await fetch(world.base + '/api/progress/river-song', { method: 'PUT',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ chapter: 3, updated: Date.now() }) });
    assert.equal(end.status, 200);
    await page.reload();
    await badge.waitFor();
    assert.equal(await page.locator('#books-grid a[data-slug="river-song"] .bk-new').count(), 0);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('home sorts by title, last updated and last read', async () => {
    const page = await world.page();
    await page.goto(world.base + '/');
    const order = () => page.locator('#books-grid a[data-slug]').evaluateAll(
      (as) => as.map((a) => a.dataset.slug));
    const byTitle = await order();
    assert.equal(await page.locator('#sort-select').inputValue(), 'title');
    await page.selectOption('#sort-select', 'updated');
    // The Gate got chapters in the last check: first.
    assert.equal((await order())[0], 'the-gate');
    // Reading Iron Crown in this browser makes it the last read, before the
    // places the server keeps from the test above (a chapter counts as read
    // after 5 seconds open).
    await page.goto(world.base + '/books/iron-crown/chapters/2');
    await page.waitForSelector('#chapter-article');
    await page.waitForTimeout(5300);
    await page.goto(world.base + '/');
    // The choice is kept.
    assert.equal(await page.locator('#sort-select').inputValue(), 'updated');
    await page.selectOption('#sort-select', 'read');
    await page.locator('.bk-new').first().waitFor();
    assert.deepEqual((await order()).slice(0, 3), ['iron-crown', 'river-song', 'the-gate']);
    // A place another device stores later comes first.
    await fetch(world.base + '/api/progress/the-gate', { method: 'PUT',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ chapter: 101, updated: Date.now() + 1000 }) });
    await page.reload();
    await page.locator('.bk-new').first().waitFor();
    assert.equal((await order())[0], 'the-gate');
    await page.selectOption('#sort-select', 'title');
    assert.deepEqual(await order(), byTitle);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
