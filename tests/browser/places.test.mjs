// The reading place kept by the server across two devices (two browser
// contexts with storage of their own): one reads, the other's book page
// offers the place and the reader opens at it; a place saved while the
// server cannot be reached is sent once it can.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { settled, startWorld } from './harness.mjs';

let world;
before(async () => {
  world = await startWorld({ scrape: ['the-gate'], site: { chapter_paragraphs: 80 } });
});
after(async () => {
  await world?.stop();
});

const serverPlace = async () => (await fetch(world.base + '/api/progress/the-gate')).json();

// How far into the chapter the page is scrolled, as the reader measures it.
const position = (page) => page.evaluate(() => {
  const a = document.getElementById('chapter-article');
  const top = a.getBoundingClientRect().top + window.scrollY;
  return (window.scrollY - top) / (a.offsetHeight - window.innerHeight);
});

const scrollTo = (page, pos) => page.evaluate((p) => {
  const a = document.getElementById('chapter-article');
  const top = a.getBoundingClientRect().top + window.scrollY;
  window.scrollTo(0, top + p * (a.offsetHeight - window.innerHeight));
}, pos);

describe('reading place on the server', () => {
  test('a place read on one device opens on another', async () => {
    const phone = await world.page('phone');
    await phone.goto(world.base + '/books/the-gate/chapters/3');
    await settled(phone);
    // A chapter open for 5 seconds is a place.
    await phone.waitForFunction(async () =>
      (await (await fetch('/api/progress/the-gate')).json()).chapter === 3);
    const saved = phone.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith('/api/progress/the-gate'),
      { timeout: 15000 });
    await scrollTo(phone, 0.5);
    await saved;
    await phone.waitForFunction(async () =>
      (await (await fetch('/api/progress/the-gate')).json()).position > 0.4);
    const kept = await serverPlace();
    assert.equal(kept.chapter, 3);
    assert.ok(Math.abs(kept.position - 0.5) < 0.05, JSON.stringify(kept));
    assert.match(kept.device, / on /);

    // The desktop has never seen this book: home offers it, and its page resumes it.
    const desktop = await world.page('desktop');
    await desktop.goto(world.base + '/');
    const card = desktop.locator('#continue-reading-grid a[data-slug="the-gate"]');
    await card.waitFor();
    assert.equal(await card.locator('.chapter-progress-line').textContent(), 'Ch 3');
    await desktop.goto(world.base + '/books/the-gate');
    assert.equal(await desktop.evaluate(() => localStorage.getItem('reading_progress')), '{"the-gate":3}');
    const bar = desktop.locator('#resume-bar');
    assert.equal(await bar.isVisible(), true);
    assert.match(await bar.textContent(), /Resume — Chapter\s+3/);
    assert.equal(await desktop.locator('#latest-bar').isVisible(), false);
    await desktop.click('#resume-link');
    await desktop.waitForURL(/\/chapters\/3$/);
    await settled(desktop);
    await desktop.waitForFunction(() => window.scrollY > 100, null, { timeout: 5000 });
    const opened = await position(desktop);
    assert.ok(Math.abs(opened - 0.5) < 0.05, String(opened));

    // Leaving the page hands the place to the browser as a beacon.
    await scrollTo(desktop, 0.7);
    const beacon = desktop.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/progress/the-gate'));
    await desktop.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await beacon;
    await desktop.waitForFunction(async () =>
      (await (await fetch('/api/progress/the-gate')).json()).position > 0.65);

    // The phone's next visit to the book page follows the desktop.
    await phone.goto(world.base + '/books/the-gate/chapters/3');
    await settled(phone);
    // The place is asked for once the page is there.
    await phone.waitForFunction(() => {
      const a = document.getElementById('chapter-article');
      const top = a.getBoundingClientRect().top + window.scrollY;
      return Math.abs((window.scrollY - top) / (a.offsetHeight - window.innerHeight) - 0.7) < 0.05;
    }, null, { timeout: 5000 });
    assert.deepEqual(phone.errors, []);
    assert.deepEqual(desktop.errors, []);
    await phone.context().close();
    await desktop.context().close();
  });

  test('a place saved offline is sent when the server answers again', async () => {
    const page = await world.page('desktop');
    await page.goto(world.base + '/books/the-gate/chapters/5');
    await settled(page);
    await page.context().setOffline(true);
    await scrollTo(page, 0.6);
    // The save fails and is kept in this browser.
    await page.waitForFunction(() => {
      const u = JSON.parse(localStorage.getItem('reading_places_unsent') || '{}');
      return u['the-gate'] && u['the-gate'].chapter === 5 && u['the-gate'].position > 0.55;
    }, null, { timeout: 15000 });
    const before = await serverPlace();
    assert.ok(!(before.chapter === 5 && before.position > 0.55), JSON.stringify(before));
    await page.context().setOffline(false);
    await page.evaluate(() => window.dispatchEvent(new Event('online')));
    await page.waitForFunction(async () => {
      const p = await (await fetch('/api/progress/the-gate')).json();
      return p.chapter === 5 && p.position > 0.55;
    });
    await page.waitForFunction(() => !localStorage.getItem('reading_places_unsent'));
    await page.context().close();
  });
});
