// Screenshots of every page of the interface at phone (390×844) and desktop
// (1280×800) size, over a library scraped from the source-site stand-in, for
// looking at the interface as a reader sees it:
//   node tests/browser/shots.mjs <out dir> [theme,theme...]
// in each theme named (default: dark; "all" for dark, black, sepia and
// light), as <page>-<size>-<theme>.png. Starts and stops everything itself
// (the stand-ins, `quillery serve` from QUILLERY_BIN or build/quillery with a
// password, chromium) and prints the files it wrote.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { DESKTOP, PHONE } from './browser.mjs';
import { startWorld } from './harness.mjs';

const out = process.argv[2];
if (!out) {
  console.error('usage: shots.mjs <out dir> [theme,theme...|all]');
  process.exit(2);
}
const ALL_THEMES = ['dark', 'black', 'sepia', 'light'];
const themes = !process.argv[3] ? ['dark'] : process.argv[3] === 'all' ? ALL_THEMES : process.argv[3].split(',');
const PASSWORD = 'shots';
mkdirSync(out, { recursive: true });

const world = await startWorld({ kokoro: true, env: { SCRAPER_PASSWORD: PASSWORD } });
try {
  const login = await fetch(world.base + '/login', { method: 'POST', redirect: 'manual',
    body: new URLSearchParams({ password: PASSWORD }) });
  const cookie = (login.headers.get('set-cookie') || '').split(';')[0];
  // A ranking fetched from the site, so the ranking pages have cards.
  await fetch(world.base + '/ranking/refresh', { method: 'POST', headers: { Cookie: cookie },
    body: new URLSearchParams({ pages: '2' }) });
  for (let i = 0; i < 100; i++) {
    const r = await fetch(world.base + '/ui/ranking/status', { redirect: 'manual', headers: { Cookie: cookie } });
    if (r.headers.get('HX-Redirect')) break;
    await new Promise((res) => setTimeout(res, 100));
  }

  // name, address, then what to do before the shot.
  const shots = [
    ['home', '/', async (p) => {
      await p.evaluate(() => localStorage.setItem('reading_progress', JSON.stringify({ 'the-gate': 12, 'river-song': 2 })));
      await p.reload();
    }],
    ['home-filter', '/', async (p) => p.fill('#filter-input', 'action')],
    ['add', '/scrape', async (p) => p.locator('#scrape-search').pressSequentially('gate')],
    ['add-pill', '/scrape', async (p) => {
      await p.fill('#scrape-search', world.siteURL + '/book/river-song');
      await p.locator('#scrape-search').dispatchEvent('input');
      await p.click('button:text-is("Scrape")');
      await p.waitForSelector('#scrape-status > div');
    }],
    ['book', '/books/the-gate', async (p) => {
      await p.evaluate(() => localStorage.setItem('reading_progress', JSON.stringify({ 'the-gate': 12 })));
      await p.reload();
    }],
    ['book-page3', '/books/the-gate', async (p) => {
      await p.click('#chapter-pagination a:text-is("3")');
      await p.waitForFunction(() => document.querySelector('.chapter-row').dataset.chapter === '101');
    }],
    ['book-summary', '/books/the-gate', async (p) => p.click('p[data-full]')],
    ['book-markup', '/books/xss-book', null],
    ['reader', '/books/the-gate/chapters/12', null],
    ['reader-drawer', '/books/the-gate/chapters/12', async (p) => p.click('#chapter-list-btn')],
    ['reader-settings', '/books/the-gate/chapters/12', async (p) => p.click('#settings-btn')],
    ['reader-playing', '/books/the-gate/chapters/12', async (p) => {
      await p.click('#player-play-btn');
      await p.waitForFunction(() => document.getElementById('player-state-badge').dataset.state === 'playing', null, { timeout: 30000 });
      await p.evaluate(() => { const a = document.getElementById('tts-audio-native'); a.currentTime = a.duration * 0.4; });
      await p.waitForTimeout(400);
      await p.click('#player-play-btn');
    }],
    ['ranking', '/ranking', null],
    ['ranking-filter', '/ranking', async (p) => p.fill('#ranking-filter', 'gate')],
    ['ranking-view', '/ranking/view', null],
    ['updates', '/updates', null],
    ['not-found', '/books/no-such-book', null],
    ['login', '/login', null],
  ];
  const only = process.env.SHOTS ? process.env.SHOTS.split(',') : null;
  for (const [name, path, act] of shots) {
    if (only && !only.includes(name)) continue;
    for (const theme of themes) for (const [size, vp] of [['phone', PHONE], ['desktop', DESKTOP]]) {
      const page = await world.page(size === 'phone' ? 'phone' : 'desktop');
      await page.addInitScript((t) => localStorage.setItem('reader_settings', JSON.stringify({ theme: t })), theme);
      // Signed in for every page but the login form itself.
      if (name !== 'login') {
        await page.request.post(world.base + '/login', { form: { password: PASSWORD }, maxRedirects: 0 });
      }
      await page.goto(world.base + path, { waitUntil: 'networkidle' });
      if (act) await act(page);
      await page.waitForTimeout(300);
      const file = join(out, `${name}-${size}-${theme}.png`);
      await page.screenshot({ path: file });
      console.log(file, vp.width + 'x' + vp.height, page.dialogs.length ? 'DIALOG ' + page.dialogs : '',
        page.errors.length ? 'ERRORS ' + page.errors.join('; ') : '');
      await page.context().close();
    }
  }
} finally {
  await world.stop();
}
