// The reader's place, text settings, keys and "Go to chapter", at phone and
// desktop size.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { settled, startWorld } from './harness.mjs';

let world;
before(async () => {
  world = await startWorld({ scrape: ['the-gate', 'river-song'], site: { chapter_paragraphs: 40 } });
});
after(async () => {
  await world?.stop();
});

const stored = (page) => page.evaluate(() => ({
  progress: JSON.parse(localStorage.getItem('reading_progress') || '{}'),
  place: JSON.parse(localStorage.getItem('reading_place') || '{}'),
}));

// The index of the first paragraph below the reader's header.
const firstInView = (page) => page.evaluate(() => {
  const top = document.getElementById('reader-header').getBoundingClientRect().bottom;
  return Array.from(document.querySelectorAll('#chapter-article p'))
    .findIndex((p) => p.getBoundingClientRect().bottom > top + 4);
});

async function scrollToParagraph(page, i) {
  await page.evaluate((n) => {
    const p = document.querySelectorAll('#chapter-article p')[n];
    const h = document.getElementById('reader-header').getBoundingClientRect().height;
    window.scrollTo(0, p.getBoundingClientRect().top + window.scrollY - h - 2);
  }, i);
  await page.waitForTimeout(150);
}

for (const size of ['phone', 'desktop']) {
  describe(`the place in a chapter (${size})`, () => {
    test('a peek keeps the saved place; reading moves it; it comes back', async () => {
      const page = await world.page(size);
      await page.goto(world.base + '/books/the-gate/chapters/10');
      // Scrolling counts as reading at once.
      await scrollToParagraph(page, 15);
      let s = await stored(page);
      assert.equal(s.progress['the-gate'], 10);
      assert.equal(s.place['the-gate'].chapter, 10);
      assert.ok(Math.abs(s.place['the-gate'].paragraph - 15) <= 1, JSON.stringify(s.place));
      assert.ok(s.place['the-gate'].fraction > 0.2 && s.place['the-gate'].fraction < 0.7);
      assert.equal(s.place['the-gate'].last, 120);
      // The header and the thin bar show it.
      assert.match(await page.locator('#reader-place').textContent(), /^Ch 10 \/ 120 · [78]%$/);
      const bar = await page.locator('#reading-bar').evaluate((b) => b.getBoundingClientRect().width);
      const vw = await page.evaluate(() => window.innerWidth);
      assert.ok(bar > vw * 0.2 && bar < vw * 0.7, `bar ${bar} of ${vw}`);

      // A peek at chapter 11 (Next, then Back at once) leaves the place.
      await page.click('#mini-player a[title="Next chapter"]');
      await page.waitForURL(world.base + '/books/the-gate/chapters/11');
      await settled(page);
      await page.waitForTimeout(1000);
      await page.goBack();
      await page.waitForURL(world.base + '/books/the-gate/chapters/10');
      await settled(page);
      await page.waitForTimeout(300);
      s = await stored(page);
      assert.equal(s.progress['the-gate'], 10);
      assert.ok(Math.abs(s.place['the-gate'].paragraph - 15) <= 1);

      // Resume from the home page's card goes straight to the place.
      await page.goto(world.base + '/');
      const card = page.locator('#continue-reading-grid a[data-slug="the-gate"]');
      assert.equal(await card.getAttribute('href'), '/books/the-gate/chapters/10');
      assert.match(await card.locator('.chapter-progress-line').textContent(), /^Ch 10 \/ 120 · [78]%$/);
      await card.click();
      await page.waitForURL(world.base + '/books/the-gate/chapters/10');
      await settled(page);
      assert.ok(Math.abs((await firstInView(page)) - 15) <= 1, String(await firstInView(page)));

      // And from the book page's Resume, also after a reload.
      await page.goto(world.base + '/books/the-gate');
      assert.match(await page.locator('#resume-bar').textContent(), /Ch 10 \/ 120 · [78]%/);
      await page.click('#resume-link');
      await page.waitForURL(world.base + '/books/the-gate/chapters/10');
      await settled(page);
      assert.ok(Math.abs((await firstInView(page)) - 15) <= 1);
      await page.reload();
      await page.waitForTimeout(300);
      assert.ok(Math.abs((await firstInView(page)) - 15) <= 1);

      // Chapter 12 opened and left alone for 5 seconds becomes the place.
      await page.goto(world.base + '/books/the-gate/chapters/12');
      await page.waitForTimeout(2000);
      assert.equal((await stored(page)).progress['the-gate'], 10);
      await page.waitForTimeout(3500);
      s = await stored(page);
      assert.equal(s.progress['the-gate'], 12);
      assert.equal(s.place['the-gate'].paragraph, 0);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });

    test('text settings change the page and survive a reload', async () => {
      const page = await world.page(size);
      await page.goto(world.base + '/books/the-gate/chapters/3');
      const look = () => page.evaluate(() => {
        const a = getComputedStyle(document.getElementById('chapter-article'));
        return {
          size: parseFloat(a.fontSize), leading: parseFloat(a.lineHeight) / parseFloat(a.fontSize),
          font: a.fontFamily, width: document.getElementById('chapter-column').getBoundingClientRect().width,
          theme: document.documentElement.dataset.theme, bg: getComputedStyle(document.body).backgroundColor,
        };
      });
      const before = await look();
      await page.click('#settings-btn');
      // Sizes: at least five steps up from the smallest.
      for (let i = 0; i < 8; i++) await page.click('#text-smaller', { force: true });
      const sizes = [(await look()).size];
      for (let i = 0; i < 7; i++) {
        await page.click('#text-larger', { force: true });
        sizes.push((await look()).size);
      }
      const distinct = [...new Set(sizes)];
      assert.ok(distinct.length >= 5, sizes.join(','));
      assert.deepEqual(distinct, [...distinct].sort((a, b) => a - b));
      await page.click('#text-smaller');
      const fontSize = (await look()).size;
      await page.selectOption('#reader-font', 'serif');
      await page.selectOption('#reader-leading', '3');
      await page.selectOption('#reader-width', 'narrow');
      await page.selectOption('#reader-theme', 'sepia');
      const after = await look();
      assert.notEqual(after.font, before.font);
      assert.match(after.font, /serif/);
      assert.ok(after.leading > before.leading + 0.1, `${after.leading} vs ${before.leading}`);
      assert.equal(after.theme, 'sepia');
      assert.notEqual(after.bg, before.bg);
      // The column is measured in the text's ems: narrower for its size.
      if (size !== 'phone') assert.ok(after.width / after.size < before.width / before.size, `${after.width} vs ${before.width}`);
      // All of it again after a reload, the controls showing it too.
      await page.reload();
      assert.deepEqual(await look(), { ...after, size: fontSize });
      assert.equal(await page.inputValue('#reader-theme'), 'sepia');
      assert.equal(await page.inputValue('#reader-font'), 'serif');
      assert.equal(await page.inputValue('#reader-width'), 'narrow');
      // Other pages take the theme as well.
      await page.goto(world.base + '/');
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'sepia');
      await page.context().close();
    });

    test('the theme is in place before the body is drawn and follows the system when unset', async () => {
      for (const scheme of ['dark', 'light']) {
        const page = await world.page(size, { colorScheme: scheme });
        // The theme as the body first appears.
        await page.addInitScript(() => {
          new MutationObserver((_, obs) => {
            if (document.body) {
              window.__themeAtBody = document.documentElement.dataset.theme;
              window.__bgAtBody = getComputedStyle(document.documentElement).getPropertyValue('--color-zinc-950');
              obs.disconnect();
            }
          }).observe(document, { childList: true, subtree: true });
        });
        await page.goto(world.base + '/books/the-gate');
        assert.equal(await page.evaluate(() => window.__themeAtBody), scheme);
        await page.evaluate(() => localStorage.setItem('reader_settings', JSON.stringify({ theme: 'black' })));
        await page.reload();
        assert.equal(await page.evaluate(() => window.__themeAtBody), 'black');
        assert.equal(await page.evaluate(() => window.__bgAtBody.trim()), '#000');
        await page.context().close();
      }
    });

    test('the desktop column holds about 70 characters a line by default', async () => {
      const page = await world.page(size);
      await page.goto(world.base + '/books/the-gate/chapters/2');
      const perLine = await page.evaluate(() => {
        const a = document.getElementById('chapter-article');
        const text = Array.from(a.querySelectorAll('p')).map((p) => p.textContent).join(' ');
        const probe = document.createElement('span');
        probe.style.whiteSpace = 'nowrap';
        probe.textContent = text;
        a.appendChild(probe);
        const avg = probe.getBoundingClientRect().width / text.length;
        probe.remove();
        return a.clientWidth / avg;
      });
      if (size === 'desktop') assert.ok(perLine >= 55 && perLine <= 75, String(perLine));
      else assert.ok(perLine < 55, String(perLine));
      await page.context().close();
    });

    test('keys: arrows for the neighbours, Esc closes; "Go to chapter" in the drawer', async () => {
      const page = await world.page(size);
      await page.goto(world.base + '/books/the-gate/chapters/20');
      await page.keyboard.press('ArrowRight');
      await page.waitForURL(world.base + '/books/the-gate/chapters/21');
      await settled(page);
      await page.keyboard.press('ArrowLeft');
      await page.waitForURL(world.base + '/books/the-gate/chapters/20');
      await settled(page);
      await page.keyboard.press('ArrowLeft');
      await page.waitForURL(world.base + '/books/the-gate/chapters/19');
      await settled(page);
      // With a modifier the keys are the browser's.
      await page.keyboard.press('Alt+ArrowRight');
      await page.waitForTimeout(300);
      assert.equal(page.url(), world.base + '/books/the-gate/chapters/19');

      await page.click('#chapter-list-btn');
      assert.equal(await page.locator('#chapter-list-panel').isVisible(), true);
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('#chapter-list-panel').isVisible(), false);
      await page.click('#settings-btn');
      assert.equal(await page.locator('#settings-panel').isVisible(), true);
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('#settings-panel').isVisible(), false);

      // The jump field: arrows in it move the caret, not the chapter.
      await page.click('#chapter-list-btn');
      await page.fill('#chapter-jump-n', '999');
      await page.keyboard.press('ArrowLeft');
      await page.keyboard.press('Enter');
      assert.equal(await page.locator('#chapter-jump-note').textContent(), 'There is no chapter 999 in this book.');
      assert.equal(page.url(), world.base + '/books/the-gate/chapters/19');
      await page.fill('#chapter-jump-n', '77');
      await page.keyboard.press('Enter');
      await page.waitForURL(world.base + '/books/the-gate/chapters/77');
      await settled(page);
      assert.equal(await page.evaluate(() => window.scrollY), 0);
      assert.equal(await page.locator('#chapter-list-panel').isVisible(), false);
      assert.match(await page.title(), /^Chapter 77: /);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });
}
