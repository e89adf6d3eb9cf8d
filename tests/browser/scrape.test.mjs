// Adding books from the browser: the add-a-book search and address field,
// the scrape pill and its polling, the book page's Refresh; and markup in
// books shown as text everywhere.
import assert from 'node:assert/strict';
import { rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { BOOKS, XSS, startWorld } from './harness.mjs';

let world;
const NEW_BOOK = { slug: 'new-dawn', title: 'New Dawn', author: 'Cy Moor', chapters: 4 };

function ranking(site) {
  const items = [
    { rank: 1, slug: 'the-gate', title: 'The Gate of Oaths', author: 'Mira Vale', status: 'Ongoing', genres: ['Fantasy', 'Action'], source_url: `${site}/book/the-gate` },
    { rank: 2, slug: 'new-dawn', title: 'New Dawn', author: 'Cy Moor', status: 'Completed', genres: ['Romance'], source_url: `${site}/book/new-dawn` },
    { rank: 3, slug: 'gate-keeper', title: 'Gate Keeper', author: 'Lu Fen', genres: ['Action'], source_url: `${site}/book/gate-keeper` },
    { rank: 4, slug: XSS.slug, title: XSS.title, author: XSS.author, status: XSS.status, genres: XSS.genres, cover: 'javascript:alert("cover")', source_url: `${site}/book/${XSS.slug}` },
  ];
  for (let i = 5; i <= 30; i++) {
    items.push({ rank: i, slug: `gate-${i}`, title: `Gate Number ${i}`, source_url: `${site}/book/gate-${i}` });
  }
  return items;
}

before(async () => {
  world = await startWorld({ books: [...BOOKS, NEW_BOOK], scrape: ['the-gate', XSS.slug] });
  writeFileSync(join(world.lib, 'ranking.json'), JSON.stringify(ranking(world.siteURL), null, 2));
});
after(async () => {
  await world?.stop();
});

const rows = (page) => page.locator('#scrape-dropdown > div').evaluateAll(
  (els) => els.map((e) => e.querySelector('.suggestion-title').textContent));

describe('add a book', () => {
  test('suggestions: typing, arrows, Enter, Escape and a click outside', async () => {
    const page = await world.page();
    await page.goto(world.base + '/scrape');
    const dropdown = page.locator('#scrape-dropdown');
    await page.locator('#scrape-search').pressSequentially('gate');
    assert.equal(await dropdown.isVisible(), true);
    const found = await rows(page);
    assert.equal(found.length, 10);
    assert.deepEqual(found.slice(0, 3), ['The Gate of Oaths', 'Gate Keeper', 'Gate Number 5']);
    assert.equal(await page.inputValue('#scrape-url'), '');
    // Matched by author and genre too, in ranking order.
    await page.fill('#scrape-search', 'romance');
    await page.locator('#scrape-search').dispatchEvent('input');
    assert.deepEqual(await rows(page), ['New Dawn']);
    await page.fill('#scrape-search', 'lu fen');
    await page.locator('#scrape-search').dispatchEvent('input');
    assert.deepEqual(await rows(page), ['Gate Keeper']);
    await page.fill('#scrape-search', 'no such book');
    await page.locator('#scrape-search').dispatchEvent('input');
    assert.equal(await dropdown.isVisible(), false);

    await page.fill('#scrape-search', '');
    await page.locator('#scrape-search').pressSequentially('gate');
    const field = page.locator('#scrape-search');
    await field.press('ArrowDown');
    await field.press('ArrowDown');
    assert.equal(await page.inputValue('#scrape-url'), `${world.siteURL}/book/gate-keeper`);
    assert.equal(await field.inputValue(), `${world.siteURL}/book/gate-keeper`);
    await field.press('ArrowUp');
    await field.press('ArrowUp');
    await field.press('ArrowUp');
    assert.equal(await page.inputValue('#scrape-url'), `${world.siteURL}/book/the-gate`);
    // Enter on a highlighted row chooses it and does not submit.
    await field.press('Enter');
    assert.equal(await dropdown.isVisible(), false);
    assert.equal(await page.locator('#scrape-status').textContent(), '');
    assert.equal(await field.inputValue(), `${world.siteURL}/book/the-gate`);

    await page.fill('#scrape-search', '');
    await field.pressSequentially('new');
    assert.equal(await dropdown.isVisible(), true);
    await field.press('Escape');
    assert.equal(await dropdown.isVisible(), false);
    await field.pressSequentially(' d');
    assert.equal(await dropdown.isVisible(), true);
    await page.mouse.click(640, 700);
    assert.equal(await dropdown.isVisible(), false);

    // A press on a row chooses it without taking the focus away.
    await page.fill('#scrape-search', '');
    await field.pressSequentially('keeper');
    await page.locator('#scrape-dropdown > div').first().click();
    assert.equal(await page.inputValue('#scrape-url'), `${world.siteURL}/book/gate-keeper`);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'scrape-search');

    // Text that is neither an address nor a chosen row submits nothing and
    // says so.
    const posts = [];
    page.on('request', (r) => { if (r.method() === 'POST') posts.push(r.url()); });
    await page.fill('#scrape-search', 'just words');
    await field.dispatchEvent('input');
    await page.click('button:text-is("Scrape")');
    await page.waitForTimeout(300);
    assert.match(await page.locator('#scrape-status [role="alert"]').textContent(),
      /^No book chosen for “just words”: pick one of the suggestions/);
    assert.equal(await page.locator('#scrape-status [role="alert"]').isVisible(), true);
    // Enter in the field does the same; an empty field asks for a title.
    await page.fill('#scrape-search', '');
    await field.dispatchEvent('input');
    await field.press('Enter');
    assert.match(await page.locator('#scrape-status [role="alert"]').textContent(), /^Type a title/);
    assert.deepEqual(posts, []);
    assert.deepEqual(page.dialogs, []);
    await page.context().close();
  });

  test('a pasted address is scraped, and the pill polls until done', async () => {
    rmSync(join(world.lib, 'ranking.json'));
    try {
      const page = await world.page('phone');
      await page.goto(world.base + '/scrape');
      const address = `${world.siteURL}/book/${NEW_BOOK.slug}`;
      // Any letter case of the scheme is an address.
      await page.locator('#scrape-search').fill('HTTPS://example.test/book/x');
      await page.locator('#scrape-search').dispatchEvent('input');
      assert.equal(await page.inputValue('#scrape-url'), 'HTTPS://example.test/book/x');
      await page.locator('#scrape-search').fill('  ' + address + ' ');
      await page.locator('#scrape-search').dispatchEvent('input');
      assert.equal(await page.locator('#scrape-dropdown').isVisible(), false);
      assert.equal(await page.inputValue('#scrape-url'), address);
      await page.click('button:text-is("Scrape")');
      const pill = page.locator('#scrape-status > div');
      await pill.waitFor();
      // The running pill offers to cancel the job.
      assert.match(await pill.textContent(), new RegExp(`^Scraping ${address.replace(/[.]/g, '\\.')}…Cancel$`));
      assert.equal(await pill.getAttribute('data-hx-trigger'), 'every 1s');
      await page.waitForSelector('#scrape-status .scrape-pill[data-state="done"]', { timeout: 15000 });
      assert.equal(await page.locator('#scrape-status [data-hx-trigger]').count(), 0);
      assert.match(await pill.textContent(), new RegExp(`^Done: ${NEW_BOOK.chapters} of ${NEW_BOOK.chapters} chapters saved Open `));
      // The pill links to the book, and the home page now lists it.
      await page.locator('#scrape-status a', { hasText: 'Open ' }).click();
      await page.waitForURL(world.base + '/books/' + NEW_BOOK.slug);
      await page.click('text=← All books');
      await page.waitForSelector(`#books-grid a[data-slug="${NEW_BOOK.slug}"]`);
      await page.context().close();
    } finally {
      writeFileSync(join(world.lib, 'ranking.json'), JSON.stringify(ranking(world.siteURL), null, 2));
    }
  });

  for (const size of ['phone', 'desktop']) {
    test(`a scrape that fails shows its error in red (${size})`, async () => {
      const page = await world.page(size);
      // A book the site does not have, and an address of another host,
      // refused before anything is fetched.
      for (const address of [`${world.siteURL}/book/no-such-book`, 'http://127.0.0.1:1/book/x']) {
        await page.goto(world.base + '/scrape');
        await page.fill('#scrape-search', address);
        await page.locator('#scrape-search').dispatchEvent('input');
        await page.click('button:text-is("Scrape")');
        const pill = page.locator('#scrape-status .scrape-pill');
        await page.waitForSelector('#scrape-status .scrape-pill[data-state="error"]', { timeout: 20000 });
        const text = await pill.textContent();
        if (address.includes(':1/')) {
          assert.match(text, /^Only book addresses of 127\.0\.0\.1:\d+ can be added\.$/, address);
        } else {
          assert.match(text, /^Failed: \S/, address);
        }
        assert.doesNotMatch(text, /Done/);
        assert.equal(await pill.getAttribute('role'), 'alert');
        const colour = await pill.evaluate((el) => getComputedStyle(el).color);
        const [r, g, b] = colour.match(/\d+/g).map(Number);
        assert.ok(r > g + 60 && r > b + 60, `${address}: ${colour} is not red`);
        assert.equal(await page.locator('#scrape-status [data-hx-trigger]').count(), 0);
      }
      await page.context().close();
    });
  }

  test('Refresh on the book page shows the pill until done', async () => {
    const page = await world.page();
    await page.goto(world.base + '/books/the-gate');
    await page.click('button:text-is("Refresh")');
    const pill = page.locator('#refresh-status .scrape-pill');
    await pill.waitFor();
    assert.match(await pill.textContent(), /^Scraping /);
    // The pill has a line of its own; the title row stays.
    assert.equal(await page.locator('h1', { hasText: 'The Gate of Oaths' }).count(), 1);
    assert.equal(await page.locator('button:text-is("Refresh")').count(), 1);
    await page.waitForSelector('#refresh-status .scrape-pill[data-state="done"]', { timeout: 15000 });
    assert.match(await pill.textContent(), /^Done: 120 of 120 chapters saved Open The Gate of Oaths$/);
    await page.context().close();
  });
});

describe('markup in books', () => {
  test('shows as text on every page and runs nothing', async () => {
    // A book whose source address is a script address, written by hand.
    const dir = join(world.lib, 'js-book');
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'metadata.yaml'),
      'slug: js-book\ntitle: Script Link\nauthor: Nobody\ncover: "javascript:alert(\'cover\')"\n' +
      'source_url: "javascript:alert(\'source\')"\n');
    const page = await world.page();
    for (const path of ['/', '/scrape', `/books/${XSS.slug}`, `/books/${XSS.slug}/chapters/1`, '/books/js-book']) {
      await page.goto(world.base + path);
      await page.waitForTimeout(100);
    }
    await page.goto(world.base + `/books/${XSS.slug}`);
    assert.equal(await page.locator('h1').first().textContent(), XSS.title);
    assert.match(await page.locator('#main-content').textContent(), /<img src=x onerror=alert\("author"\)>/);
    await page.click('p[data-full]');
    assert.deepEqual(await page.locator('#summary-zoom-text p').allTextContents(),
      ['First <script>alert("summary")</script>', 'Second line']);
    await page.goto(world.base + '/');
    await page.fill('#filter-input', '<b>bold</b>');
    assert.equal(await page.locator('#filter-count').textContent(), '1 result');
    await page.evaluate(() => localStorage.setItem('reading_progress', JSON.stringify({ 'xss-book': 1 })));
    await page.reload();
    assert.match(await page.locator('#continue-reading-grid h3').textContent(), /<script>/);
    await page.goto(world.base + '/scrape');
    await page.locator('#scrape-search').pressSequentially('drama');
    assert.deepEqual(await rows(page), [XSS.title]);
    await page.locator('#scrape-search').press('Escape');

    // The script address never becomes a live link or window.
    await page.goto(world.base + '/books/js-book');
    const href = await page.locator('a:text-is("Source")').getAttribute('href');
    assert.ok(!/^\s*javascript:/i.test(href), href);
    await page.click('a:text-is("Source")');
    await page.waitForTimeout(300);
    assert.equal(await page.locator('#cover-thumb').count() === 0 ||
      !/^javascript:/i.test(await page.locator('#cover-thumb').getAttribute('src')), true);
    assert.deepEqual(page.dialogs, []);
    // A window may open on the page itself ("#"), never on the script address.
    assert.deepEqual(page.errors.filter((e) => !e.startsWith('popup: ') || /javascript:/i.test(e)), []);
    for (const p of page.context().pages()) assert.ok(!/^javascript:/i.test(p.url()), p.url());
    await page.context().close();
  });
});
