// The world of a browser test: the source-site stand-in, a library written by
// the real binary's scrape of it, and `quillery serve` over that library with
// its default settings (the stylesheet and htmx it carries itself).
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { DESKTOP, PHONE, launch } from './browser.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const ROOT = resolve(here, '../..');
export const BIN = process.env.QUILLERY_BIN || join(ROOT, 'build', 'quillery');

// Starts a program that prints "READY <port>" (a stand-in) or logs
// "HTTP server listening" (quillery); resolves with the process and port.
function startProcess(cmd, args, env, ready) {
  return new Promise((resolvePromise, reject) => {
    const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    const lines = [];
    let settled = false;
    const timer = setTimeout(() => {
      if (settled) return;
      settled = true;
      child.kill('SIGKILL');
      reject(new Error(`${cmd} did not start:\n${lines.join('\n')}`));
    }, 20000);
    const onLine = (line) => {
      lines.push(line);
      const port = ready(line);
      if (port && !settled) {
        settled = true;
        clearTimeout(timer);
        resolvePromise({ child, port, lines });
      }
    };
    createInterface({ input: child.stdout }).on('line', onLine);
    createInterface({ input: child.stderr }).on('line', (l) => lines.push(l));
    child.on('exit', (code) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      reject(new Error(`${cmd} exited with ${code}:\n${lines.join('\n')}`));
    });
  });
}

// A free loopback port: bind to 0, read it back, let it go.
async function freePort() {
  const net = await import('node:net');
  return new Promise((res, rej) => {
    const s = net.createServer();
    s.on('error', rej);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

export const XSS = {
  slug: 'xss-book',
  title: '<script>alert("title")</script> & <b>Bold</b>',
  author: '<img src=x onerror=alert("author")>',
  genres: ['<svg onload=alert("genre")>', 'Drama'],
  summary: 'First <script>alert("summary")</script>\nSecond line',
  status: '"><script>alert("status")</script>',
  chapters: 2,
};

// The default site: a 120-chapter book, the markup book and a few more.
export const BOOKS = [
  {
    slug: 'the-gate', title: 'The Gate of Oaths', author: 'Mira Vale', status: 'Ongoing',
    genres: ['Fantasy', 'Action'], chapters: 120, cover: '{site}/covers/the-gate.jpg',
    summary: 'A smith finds a gate that answers oaths.  Every promise opens a road.  ' +
      'Every broken one closes a door.',
  },
  { slug: 'river-song', title: 'River Song', author: 'Ada Reed', status: 'Completed',
    genres: ['Romance', 'Drama'], chapters: 3 },
  { slug: 'iron-crown', title: 'Iron Crown', author: 'Bo Stark', status: 'Ongoing',
    genres: ['Action', 'War'], chapters: 5 },
  XSS,
];

// Starts everything. opts.books: the site's books (all scraped into the
// library); opts.scrape: the slugs to scrape (default: all); opts.ranking:
// items written as the stored ranking; opts.env: extra settings for serve.
export async function startWorld(opts = {}) {
  const books = opts.books || BOOKS;
  const dir = mkdtempSync(join(tmpdir(), 'quillery-browser-'));
  const lib = join(dir, 'library');
  writeFileSync(join(dir, 'site.json'), JSON.stringify({ books, ...(opts.site || {}) }));
  const site = await startProcess('python3', ['-u', join(ROOT, 'tests/fakes/source_site.py'),
    '--config', join(dir, 'site.json')], { PYTHONDONTWRITEBYTECODE: '1' },
  (l) => (l.startsWith('READY ') ? Number(l.slice(6)) : 0));
  const siteURL = `http://127.0.0.1:${site.port}`;
  // Addresses that name the site itself ("{site}/covers/a.jpg") are known
  // only now.
  const config = JSON.stringify({ books, ...(opts.site || {}) });
  if (config.includes('{site}')) {
    const r = await fetch(siteURL + '/_admin/config', { method: 'POST',
      body: config.replaceAll('{site}', siteURL) });
    if (!r.ok) throw new Error('site config: ' + (await r.text()));
  }
  const env = {
    SCRAPER_SOURCE_URL: siteURL,
    SCRAPER_STATIC_ROOT: lib,
    BROWSERLESS_URL_STRATEGY: 'direct',
    SCRAPER_WORKERS: '4',
    LOG_LEVEL: 'warn',
  };
  for (const slug of opts.scrape || books.map((b) => b.slug)) {
    const r = spawnSync(BIN, ['run', '--url', `${siteURL}/book/${slug}`], { env: { ...process.env, ...env }, encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`scrape of ${slug} failed: ${r.stdout}${r.stderr}`);
  }
  if (opts.ranking) {
    writeFileSync(join(lib, 'ranking.json'), JSON.stringify(opts.ranking, null, 2));
  }
  let kokoro = null;
  if (opts.kokoro) {
    kokoro = await startProcess('python3', ['-u', join(ROOT, 'tests/fakes/kokoro.py')],
      { PYTHONDONTWRITEBYTECODE: '1' }, (l) => (l.startsWith('READY ') ? Number(l.slice(6)) : 0));
  }
  const kokoroURL = kokoro ? `http://127.0.0.1:${kokoro.port}` : '';
  const port = await freePort();
  const serve = await startProcess(BIN, ['serve'], {
    ...env,
    LOG_LEVEL: 'info',
    SCRAPER_HTTP_ADDR: `127.0.0.1:${port}`,
    KOKORO_URL: kokoroURL,
    ...(opts.env || {}),
  }, (l) => (l.includes('msg="HTTP server listening"') ? port : 0));
  // Listening is logged before the socket is bound; wait for an answer.
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 200; i++) {
    try {
      const r = await fetch(base + '/health');
      if (r.ok) break;
    } catch {
      await new Promise((r) => setTimeout(r, 25));
    }
  }
  // Narration starts by itself after a navigation; no tap can allow it here.
  const browser = await launch(['--autoplay-policy=no-user-gesture-required']);
  const world = {
    dir, lib, siteURL, kokoroURL, base, browser, serveLog: serve.lines,
    async page(size = 'desktop', ctxOpts = {}) {
      const vp = size === 'phone' ? PHONE : DESKTOP;
      const ctx = await browser.newContext({ viewport: vp, hasTouch: size === 'phone',
        isMobile: size === 'phone', ...ctxOpts });
      const page = await ctx.newPage();
      page.dialogs = [];
      page.errors = [];
      page.on('dialog', async (d) => {
        page.dialogs.push(d.message());
        await d.dismiss();
      });
      page.on('popup', (p) => page.errors.push('popup: ' + p.url()));
      page.on('pageerror', (e) => page.errors.push(e.message));
      return page;
    },
    async stop() {
      await browser.close().catch(() => {});
      serve.child.kill('SIGTERM');
      site.child.kill('SIGTERM');
      if (kokoro) kokoro.child.kill('SIGTERM');
      const children = [serve.child, site.child].concat(kokoro ? [kokoro.child] : []);
      await Promise.all(children.map((c) => new Promise((r) => {
        if (c.exitCode !== null || c.signalCode !== null) r();
        else c.on('exit', r);
      })));
      rmSync(dir, { recursive: true, force: true });
    },
  };
  return world;
}

// Waits until htmx has settled after a swap (no request in flight).
export async function settled(page) {
  await page.waitForFunction(() => !document.querySelector('.htmx-request'));
  await page.waitForTimeout(50);
}
