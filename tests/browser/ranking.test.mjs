// The ranking pages in a real browser and against the site stand-in: the
// refresh from the site with its pill, redirect and page cache; display
// pages; filters and facets over the whole ranking; local books; covers and
// source buttons; the two-click scrape; the JSON view.
import assert from 'node:assert/strict';
import { readFileSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { BOOKS, XSS, settled, startWorld } from './harness.mjs';

let world;
const RANKING_PATH = '/genre-all/sort-popular/status-all/all-novel';

before(async () => {
  // 4 configured and 40 generated books: a site ranking of 3 pages (20, 20, 4).
  world = await startWorld({ books: BOOKS, scrape: ['the-gate'], site: { generate_books: 40 } });
});
after(async () => {
  await world?.stop();
});

async function siteStats() {
  return (await fetch(world.siteURL + '/_admin/stats')).json();
}
async function resetStats() {
  await fetch(world.siteURL + '/_admin/reset', { method: 'POST' });
}
async function setFaults(rules) {
  const r = await fetch(world.siteURL + '/_admin/faults', { method: 'POST', body: JSON.stringify(rules) });
  assert.equal(r.status, 200);
}
// Ranking pages fetched from the site since the last reset, by page number.
function rankingFetches(stats) {
  const out = {};
  for (const [target, n] of Object.entries(stats.requests)) {
    const m = target.match(/^\/genre-all\/sort-popular\/status-all\/all-novel\?page=(\d+)$/);
    if (m) out[m[1]] = n;
  }
  return out;
}

// Starts a refresh through the route and waits until the status route
// redirects.
async function refresh(pages) {
  const r = await fetch(world.base + '/ranking/refresh', { method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: 'pages=' + pages });
  assert.equal(r.status, 200);
  for (let i = 0; i < 400; i++) {
    const s = await fetch(world.base + '/ui/ranking/status');
    if (s.headers.get('hx-redirect') === '/ranking') return;
    await new Promise((res) => setTimeout(res, 25));
  }
  throw new Error('refresh did not end');
}

const cachePage = (n) => join(world.lib, '_ranking_cache', `page-${n}.html`);
function ageFile(path, hours) {
  const t = new Date(Date.now() - hours * 3600 * 1000);
  utimesSync(path, t, t);
}

describe('refresh from the site', () => {
  test('the fetch buttons start a refresh; its pill reloads the new ranking', async () => {
    const page = await world.page('phone');
    await page.goto(world.base + '/ranking');
    const host = new URL(world.siteURL).hostname;
    assert.equal((await page.locator('#ranking-grid').textContent()).trim(),
      `No ranking data. Use the page buttons above to fetch from ${host}.`);
    assert.equal(await page.locator('text=/^Cached /').count(), 0);
    await resetStats();
    await page.click(`summary:text-is("Fetch more from ${host}")`);
    const link = page.locator('a', { hasText: `${host} popular` });
    assert.equal(await link.getAttribute('href'), `${world.siteURL}${RANKING_PATH}?page=1`);
    assert.equal(await link.getAttribute('target'), '_blank');
    assert.equal(await link.getAttribute('rel'), 'noopener noreferrer');
    assert.deepEqual(await page.locator('details form button').allTextContents(), ['1', '2', '99', '100']);

    await page.evaluate(() => { window.__before = true; });
    await page.click('details form button:text-is("2")');
    const pill = page.locator('#ranking-refresh-status > div');
    await pill.waitFor();
    assert.equal(await pill.getAttribute('data-hx-get'), '/ui/ranking/status');
    assert.equal(await pill.getAttribute('data-hx-trigger'), 'every 3s');
    // The next poll after the job answers with a redirect: a whole new page.
    await page.waitForFunction(() => window.__before === undefined &&
      document.querySelectorAll('#ranking-grid > *').length === 20, null, { timeout: 15000 });
    assert.equal(page.url(), world.base + '/ranking');
    assert.match(await page.locator('p', { hasText: /^Cached / }).textContent(),
      /^Cached [A-Z][a-z]{2} \d{1,2}, \d{4} at \d{2}:\d{2}$/);
    assert.match(await page.locator('#ranking-pagination').textContent(),
      /Showing 40 cached novels · page 1 of 2/);
    // The book in the library is a teal link card.
    const local = page.locator('#ranking-grid > .ranking-local-card[data-slug="the-gate"]');
    assert.equal(await local.locator('> a').getAttribute('href'), '/books/the-gate');
    assert.equal(await local.getAttribute('data-local'), '1');
    assert.equal(await page.locator('#ranking-grid > .ranking-card[data-slug="river-song"]').count(), 1);
    assert.deepEqual(rankingFetches(await siteStats()), { 1: 1, 2: 1 });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('fresh cached pages are not fetched again; a day-old one is', async () => {
    const before = statSync(join(world.lib, 'ranking.json')).mtimeMs;
    await resetStats();
    await refresh(2);
    assert.deepEqual(rankingFetches(await siteStats()), {});
    const items = JSON.parse(readFileSync(join(world.lib, 'ranking.json'), 'utf8'));
    assert.equal(items.length, 40);
    assert.equal(items[39].rank, 40);
    assert.ok(statSync(join(world.lib, 'ranking.json')).mtimeMs >= before);

    // Page 1 stored 25 hours ago counts as not cached: fetched and replaced.
    ageFile(cachePage(1), 25);
    ageFile(cachePage(2), 23);
    await resetStats();
    await refresh(2);
    assert.deepEqual(rankingFetches(await siteStats()), { 1: 1 });
    assert.ok(Date.now() - statSync(cachePage(1)).mtimeMs < 60000);

    // Three pages: the third is fetched, and the walk stops there (no next
    // link); the file then holds all 44.
    await resetStats();
    await refresh(0);
    assert.deepEqual(rankingFetches(await siteStats()), { 3: 1 });
    assert.equal(JSON.parse(readFileSync(join(world.lib, 'ranking.json'), 'utf8')).length, 44);
  });

  test('a refresh whose first page fails leaves the ranking as it was', async () => {
    const file = join(world.lib, 'ranking.json');
    const before = readFileSync(file, 'utf8');
    ageFile(cachePage(1), 48);
    await setFaults([{ path: 'sort-popular.*page=1$', status: 500 }]);
    try {
      await resetStats();
      await refresh(2);
      assert.deepEqual(rankingFetches(await siteStats()), { 1: 1 });
    } finally {
      await setFaults([]);
    }
    assert.equal(readFileSync(file, 'utf8'), before);
    assert.ok(world.serveLog.some((l) => l.includes('msg="ranking scrape error"') &&
      l.includes('ranking page 1')), world.serveLog.join('\n'));
  });
});

// The stored ranking the page tests use: 45 items, the library's book among
// them, a markup-laden one and one with a script address.
function handRanking(site) {
  const items = [
    { rank: 1, slug: 'the-gate', title: 'The Gate of Oaths', author: 'Mira Vale', cover: `${site}/covers/the-gate.jpg`,
      status: 'Ongoing', genres: ['Fantasy', 'Action'], source_url: `${site}/book/the-gate` },
    { rank: 2, slug: 'river-song', title: 'River Song', author: 'Ada Reed', cover: `${site}/covers/river-song.jpg`,
      status: 'Completed', genres: ['Romance', 'Drama'], source_url: `${site}/book/river-song` },
    { rank: 3, slug: 'iron-crown', title: 'Iron Crown', author: 'Bo Stark', status: 'ongoing',
      genres: ['action', 'War'], source_url: `${site}/book/iron-crown` },
    { rank: 4, slug: XSS.slug, title: XSS.title, author: XSS.author, status: XSS.status, genres: XSS.genres,
      cover: 'javascript:alert("cover")', source_url: 'javascript:alert("source")' },
    { rank: 5, slug: 'bare', title: 'Bare Title' },
  ];
  for (let i = 6; i <= 45; i++) {
    items.push({ rank: i, slug: `generated-novel-${i}`, title: `Generated Novel ${i}`, author: `Author ${i}`,
      status: i % 2 ? 'Completed' : 'Ongoing', genres: i % 3 ? ['Fantasy'] : ['Fantasy', 'Action'],
      source_url: `${site}/book/generated-novel-${i}` });
  }
  return items;
}

// A card's tree without white-space-only text: tag, sorted attributes, text
// and children, for comparing the server's cards with the browser's.
function cardTree(card) {
  // A cover whose script address became "#" fails to load and removes
  // itself, sooner or later; leave it out of the comparison.
  const el = card.cloneNode(true);
  for (const img of el.querySelectorAll('img[src="#"]')) img.remove();
  const walk = (n) => {
    if (n.nodeType === 3) return n.textContent.trim() ? { text: n.textContent } : null;
    if (n.nodeType !== 1) return null;
    return {
      tag: n.tagName,
      attrs: [...n.attributes].map((a) => [a.name, a.value]).sort(),
      kids: [...n.childNodes].map(walk).filter(Boolean),
    };
  };
  return JSON.stringify(walk(el));
}

describe('the ranking page', () => {
  before(() => {
    writeFileSync(join(world.lib, 'ranking.json'), JSON.stringify(handRanking(world.siteURL), null, 2));
  });

  test('display pages and the JSON view', async () => {
    const page = await world.page();
    await page.goto(world.base + '/ranking');
    const cards = () => page.locator('#ranking-grid > *');
    assert.equal(await cards().count(), 20);
    assert.match(await page.locator('#ranking-pagination').textContent(), /Showing 45 cached novels · page 1 of 3/);
    await page.click('#ranking-pagination a:text-is("3")');
    await page.waitForURL(world.base + '/ranking?page=3');
    await settled(page);
    assert.equal(await cards().count(), 5);
    assert.deepEqual(await page.locator('#ranking-grid h3').allTextContents(),
      [41, 42, 43, 44, 45].map((i) => `Generated Novel ${i}`));
    assert.match(await page.locator('#ranking-pagination').textContent(), /page 3 of 3/);
    for (const [query, first] of [['?page=9', 'Generated Novel 41'], ['?page=abc', 'The Gate of Oaths'], ['?page=0', 'The Gate of Oaths']]) {
      await page.goto(world.base + '/ranking' + query);
      assert.equal(await page.locator('#ranking-grid h3').first().textContent(), first);
    }

    await page.click('a:text-is("View Markdown")');
    await page.waitForURL(world.base + '/ranking/view');
    await page.locator('#ranking-json').waitFor();
    const text = await page.locator('#ranking-json').textContent();
    assert.deepEqual(JSON.parse(text), handRanking(world.siteURL));
    assert.ok(text.startsWith('[\n  {\n    "rank": 1,\n    "slug": "the-gate",\n'), text.slice(0, 80));
    assert.equal(await page.locator('h1').textContent(), 'Ranking Data');
    await page.click('a:text-is("← Back to Rankings")');
    await page.waitForURL(world.base + '/ranking');
    await page.locator('#ranking-grid').waitFor();
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('filters and facets over the whole ranking', async () => {
    const page = await world.page('phone');
    await page.goto(world.base + '/ranking');
    const titles = () => page.locator('#ranking-grid h3').allTextContents();
    const count = page.locator('#ranking-filter-count');
    const clear = page.locator('#ranking-clear-filters');
    const pagination = page.locator('#ranking-pagination');
    const serverCards = {};
    for (const slug of ['the-gate', 'river-song', 'bare', XSS.slug]) {
      serverCards[slug] = await page.locator(`#ranking-grid > [data-slug="${slug}"]`).evaluate(cardTree);
    }
    assert.equal(await count.isVisible(), false);
    assert.equal(await clear.isVisible(), false);

    // Text: title and author, any letter case, across all display pages.
    await page.fill('#ranking-filter', '  novel 4');
    assert.deepEqual(await titles(), ['Generated Novel 40', 'Generated Novel 41', 'Generated Novel 42',
      'Generated Novel 43', 'Generated Novel 44', 'Generated Novel 45']);
    assert.equal(await count.textContent(), '6 results across all pages');
    assert.equal(await clear.isVisible(), true);
    assert.equal(await pagination.isVisible(), false);
    await page.fill('#ranking-filter', 'ADA REED');
    assert.deepEqual(await titles(), ['River Song']);
    assert.equal(await count.textContent(), '1 result across all pages');
    await page.fill('#ranking-filter', 'nothing like this');
    assert.equal(await count.textContent(), '0 results across all pages');
    assert.equal(await page.locator('#ranking-grid > *').count(), 0);

    // Cards built in the browser are the server's cards.
    for (const [slug, q] of [['the-gate', 'gate of'], ['river-song', 'river'], ['bare', 'bare title'], [XSS.slug, '<b>Bold']]) {
      await page.fill('#ranking-filter', q);
      const built = await page.locator(`#ranking-grid > [data-slug="${slug}"]`).evaluate(cardTree);
      assert.equal(built, serverCards[slug], slug);
    }

    // Back to no filter: the server's page again.
    await page.fill('#ranking-filter', '');
    assert.equal(await page.locator('#ranking-grid > *').count(), 20);
    assert.equal(await count.isVisible(), false);
    assert.equal(await clear.isVisible(), false);
    assert.equal(await pagination.isVisible(), true);

    const exactly = (v) => new RegExp('^' + v.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '$');
    const facet = (f, v) => page.locator(`.facet-btn[data-facet="${f}"]`).filter({ hasText: exactly(v) });
    // Two genres: items having both (the genre test ignores letter case).
    await facet('genre', 'Action').click();
    await facet('genre', 'Fantasy').click();
    const both = await titles();
    assert.equal(both[0], 'The Gate of Oaths');
    assert.equal(both.length, 1 + [...Array(40).keys()].map((k) => k + 6).filter((i) => i % 3 === 0).length);
    assert.equal(await facet('genre', 'Action').evaluate((b) => getComputedStyle(b).borderColor), 'rgb(245, 158, 11)');
    assert.equal(await facet('genre', 'Action').evaluate((b) => b.style.backgroundColor), 'rgba(245, 158, 11, 0.08)');
    await facet('genre', 'Fantasy').click();
    assert.deepEqual((await titles()).slice(0, 3), ['The Gate of Oaths', 'Iron Crown', 'Generated Novel 6']);
    await facet('genre', 'War').click();
    assert.deepEqual(await titles(), ['Iron Crown']);
    await clear.click();
    assert.equal(await page.locator('#ranking-grid > *').count(), 20);
    assert.equal(await facet('genre', 'Action').evaluate((b) => b.style.borderColor), '');
    assert.equal(await page.inputValue('#ranking-filter'), '');

    // Two statuses: items having either; letter case ignored.
    await facet('status', 'Completed').click();
    const completed = (await titles()).length;
    assert.equal(completed, 1 + 20);
    await facet('status', XSS.status).click();
    assert.equal((await titles()).length, completed + 1);
    await facet('status', 'Ongoing').click();
    const ongoing = await titles();
    assert.ok(ongoing.includes('Iron Crown'), 'status "ongoing" matches Ongoing');
    assert.equal(ongoing.length, 44);
    await facet('status', 'Completed').click();
    await facet('status', 'Ongoing').click();
    await facet('status', XSS.status).click();
    assert.equal(await clear.isVisible(), false);

    // In library, with text.
    await page.locator('.facet-btn[data-facet="local"][data-value="1"]').click();
    assert.deepEqual(await titles(), ['The Gate of Oaths']);
    await page.fill('#ranking-filter', 'river');
    assert.equal(await count.textContent(), '0 results across all pages');
    await page.fill('#ranking-filter', 'oaths');
    // A card built in the browser is a working htmx link.
    await page.evaluate(() => { window.__same = true; });
    await page.click('#ranking-grid > [data-slug="the-gate"] > a h3');
    await page.waitForURL(world.base + '/books/the-gate');
    await page.locator('#chapter-list').waitFor();
    assert.equal(await page.evaluate(() => window.__same), true);
    assert.deepEqual(page.dialogs, []);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('covers zoom and source buttons open web addresses only', async () => {
    const page = await world.page();
    const opened = [];
    page.context().on('page', (p) => opened.push(p));
    await page.goto(world.base + '/ranking');
    const overlay = page.locator('#cover-zoom-overlay');
    const card = (slug) => page.locator(`#ranking-grid > [data-slug="${slug}"]`);
    assert.equal(await overlay.isVisible(), false);
    // A local card's cover zooms and does not follow the card's link.
    await page.click('#ranking-grid > [data-slug="the-gate"] > a img.ranking-cover');
    assert.equal(await overlay.isVisible(), true);
    assert.equal(await page.getAttribute('#cover-zoom-img', 'src'), '/books/the-gate/thumbnail');
    assert.equal(page.url(), world.base + '/ranking');
    await overlay.click();
    assert.equal(await overlay.isVisible(), false);
    assert.equal(await page.getAttribute('#cover-zoom-img', 'src'), null);
    // Nor does a cover click mark a card for scraping.
    await page.click('#ranking-grid > [data-slug="river-song"] img.ranking-cover');
    assert.equal(await page.locator('[data-slug="river-song"] .scrape-hint').isVisible(), false);
    await overlay.click();

    // Source buttons open the book's page in a new window, without opener.
    await page.click('#ranking-grid > [data-slug="the-gate"] > button:text-is("Source")');
    await page.click('#ranking-grid > [data-slug="river-song"] button.ranking-source');
    await page.waitForTimeout(300);
    assert.equal(page.url(), world.base + '/ranking');
    assert.equal(await page.locator('[data-slug="river-song"] .scrape-hint').isVisible(), false);
    for (const p of opened) await p.waitForLoadState('domcontentloaded');
    const urls = opened.map((p) => p.url());
    assert.deepEqual(urls.sort(), [`${world.siteURL}/book/river-song`, `${world.siteURL}/book/the-gate`]);
    for (const p of opened) assert.equal(await p.evaluate(() => window.opener), null);

    // A script address is never opened and never runs.
    await page.locator(`#ranking-grid > [data-slug="${XSS.slug}"] button.ranking-source`).click();
    await page.waitForTimeout(300);
    assert.equal(opened.length, 2);
    // Its cover, if still there, does not carry the script address.
    const cover = await card(XSS.slug).evaluate((c) => c.querySelector('img')?.getAttribute('src') ?? null);
    assert.ok(cover === null || !/javascript:/i.test(cover), cover);
    assert.match(await page.locator(`[data-slug="${XSS.slug}"] h3`).textContent(), /^<script>/);
    assert.deepEqual(page.dialogs, []);
    await page.context().close();
  });

  test('two clicks within 3 s scrape a book; one click and a wait do nothing', async () => {
    const page = await world.page();
    const posts = [];
    page.on('request', (r) => {
      if (r.method() === 'POST') posts.push({ url: r.url(), body: r.postData() });
    });
    await page.clock.install();
    await page.goto(world.base + '/ranking');
    await page.locator('#ranking-grid').waitFor();
    // Time stands still from here on unless the test moves it.
    await page.clock.pauseAt(Date.now() + 60000);
    const card = (slug) => page.locator(`#ranking-grid > [data-slug="${slug}"]`);
    const hint = (slug) => card(slug).locator('.scrape-hint');
    const pendingColour = (slug) => card(slug).evaluate((c) => c.style.borderColor);

    // One click, then 3 s: the mark goes, and a later click starts afresh.
    await card('iron-crown').locator('h3').click();
    assert.equal(await hint('iron-crown').isVisible(), true);
    assert.equal(await pendingColour('iron-crown'), 'rgb(245, 158, 11)');
    await page.clock.runFor(2999);
    assert.equal(await hint('iron-crown').isVisible(), true);
    await page.clock.runFor(2);
    assert.equal(await hint('iron-crown').isVisible(), false);
    assert.equal(await pendingColour('iron-crown'), '');
    await card('iron-crown').locator('h3').click();
    assert.equal(await hint('iron-crown').isVisible(), true);

    // A click on another card moves the mark; a click outside ends it.
    await card('generated-novel-6').locator('h3').click();
    assert.equal(await hint('iron-crown').isVisible(), false);
    assert.equal(await hint('generated-novel-6').isVisible(), true);
    await page.click('h1');
    assert.equal(await hint('generated-novel-6').isVisible(), false);
    // A card without an address cannot be marked.
    await card('bare').locator('h3').click();
    assert.equal(await card('bare').evaluate((c) => c.style.borderColor), '');
    await page.waitForTimeout(200);
    assert.deepEqual(posts, []);

    // Two clicks 2.5 s apart: the address is posted and the card polls.
    await card('river-song').locator('h3').click();
    await page.clock.runFor(2500);
    const posted = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/ui/scrape/book'));
    await card('river-song').locator('.scrape-hint').click();
    const req = await posted;
    assert.equal(new URLSearchParams(req.postData()).get('url'), `${world.siteURL}/book/river-song`);
    const pill = card('river-song').locator('div[data-hx-get="/ui/scrape/status"]');
    assert.equal(await pill.textContent(), 'Scraping…');
    assert.equal(await pill.getAttribute('data-hx-trigger'), 'every 1s');
    assert.equal(await pill.getAttribute('data-hx-target'), 'this');
    assert.equal(await pill.getAttribute('data-hx-swap'), 'outerHTML');
    assert.equal(await card('river-song').evaluate((c) => c.classList.contains('cursor-pointer') ||
      c.style.borderColor !== ''), false);
    assert.equal(posts.length, 1);
    // A second on, the pill polls and is replaced by the scrape job's state,
    // which ends with a link to the book.
    await page.clock.runFor(900);
    assert.equal(await card('river-song').textContent(), 'Scraping…');
    let text = '';
    for (let i = 0; i < 400 && !/Done: /.test(text); i++) {
      await page.clock.runFor(200);
      await new Promise((r) => setTimeout(r, 25));
      text = await card('river-song').evaluate((c) => c.textContent);
    }
    assert.match(text, /^Done: 3 of 3 chapters saved Open River Song$/);
    await card('river-song').locator('a:has-text("Open River Song")').click();
    await page.waitForURL(world.base + '/books/river-song');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
