// axe-core over every kind of page (home, add a book, a book, the reader with
// its drawer shut and open, the rankings and an error page) at phone and
// desktop size in each theme: no violation of impact serious or critical,
// with touch targets of at least 44 by 44 px on a phone.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { after, before, describe, test } from 'node:test';
import { settled, startWorld } from './harness.mjs';

const require = createRequire(import.meta.url);
const AXE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const THEMES = ['dark', 'black', 'sepia', 'light'];

let world;

before(async () => {
  world = await startWorld({ scrape: ['the-gate', 'river-song'], site: { generate_books: 12 } });
  // A ranking from the site, so the rankings page has cards, local and not.
  const r = await fetch(world.base + '/ranking/refresh', { method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: 'pages=1' });
  assert.equal(r.status, 200);
  for (let i = 0; i < 400; i++) {
    const s = await fetch(world.base + '/ui/ranking/status');
    if (s.headers.get('hx-redirect')) break;
    await new Promise((res) => setTimeout(res, 25));
  }
});
after(async () => {
  await world?.stop();
});

// name, address, and what to do before the check.
const PAGES = [
  ['home', '/', async (p) => {
    await p.evaluate(() => localStorage.setItem('reading_progress', JSON.stringify({ 'the-gate': 12 })));
    await p.reload();
  }],
  ['add a book', '/scrape', null],
  ['book', '/books/the-gate', null],
  ['reader', '/books/the-gate/chapters/12', null],
  ['reader with the drawer open', '/books/the-gate/chapters/12', async (p) => {
    await p.click('#chapter-list-btn');
    await p.waitForSelector('#chapter-list-items a[href*="/chapters/"]');
    await settled(p);
  }],
  ['reader with the settings open', '/books/the-gate/chapters/12', async (p) => {
    await p.click('#settings-btn');
    await p.waitForTimeout(100);
  }],
  ['rankings', '/ranking', null],
  ['not found', '/books/no-such-book', null],
];

async function violations(size, theme, path, act) {
  const page = await world.page(size);
  try {
    await page.addInitScript((t) => {
      localStorage.setItem('reader_settings', JSON.stringify({ theme: t }));
    }, theme);
    await page.goto(world.base + path, { waitUntil: 'networkidle' });
    if (act) await act(page);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
    await page.evaluate(AXE);
    const found = await page.evaluate(async (phone) => {
      // Targets: 24 px on a desktop (axe's own rule); on a phone every
      // control is a finger's 44 by 44, however much room is around it.
      if (phone) {
        window.axe.configure({ checks: [{ id: 'target-size', options: { minSize: 44 } }],
          rules: [{ id: 'target-size', any: ['target-size'] }] });
      }
      const r = await window.axe.run(document, { resultTypes: ['violations'],
        rules: { 'target-size': { enabled: true } } });
      return r.violations.map((v) => ({
        id: v.id, impact: v.impact,
        nodes: v.nodes.map((n) => `${n.target.join(' ')}: ${n.failureSummary.replace(/\s+/g, ' ')}`),
      }));
    }, size === 'phone');
    // One main heading on every page, beside what axe checks.
    const h1 = await page.locator('h1').count();
    if (h1 !== 1) found.push({ id: 'one-h1', impact: 'serious', nodes: [`${h1} h1 elements`] });
    return found.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  } finally {
    await page.context().close();
  }
}

for (const size of ['phone', 'desktop']) {
  describe(`axe at ${size} size`, () => {
    for (const [name, path, act] of PAGES) {
      test(name, async () => {
        const failures = [];
        for (const theme of THEMES) {
          for (const v of await violations(size, theme, path, act)) {
            failures.push(`${theme} ${v.impact} ${v.id}\n    ${v.nodes.slice(0, 6).join('\n    ')}`);
          }
        }
        assert.deepEqual(failures, [], failures.join('\n'));
      });
    }
  });
}
