// The W3C Nu HTML checker (npm vnu-jar, on the system's java) over the HTML
// every page serves, and over the pieces htmx swaps in, each set in a bare
// document: no error. Without java the test is skipped and says why.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startWorld } from './harness.mjs';

const require = createRequire(import.meta.url);
const VNU = require.resolve('vnu-jar/build/dist/vnu.jar');
const java = spawnSync('java', ['-version'], { encoding: 'utf8' });
const noJava = java.error || java.status !== 0
  ? 'no java on PATH: install default-jre-headless to run the HTML checker' : false;

// Full pages, as a browser loads them.
const PAGES = [
  '/', '/scrape', '/ranking', '/ranking/view', '/updates',
  '/books/the-gate', '/books/the-gate?page=3', '/books/river-song', '/books/xss-book',
  '/books/the-gate/chapters/1', '/books/the-gate/chapters/12', '/books/the-gate/chapters/120',
  '/books/xss-book/chapters/1',
  '/books/no-such-book', '/books/the-gate/chapters/999', '/no/such/page',
];
// What htmx asks for: the same pages' main content, and the pieces.
const FRAGMENTS = [
  '/', '/scrape', '/ranking', '/ranking/view', '/updates', '/books/the-gate',
  '/books/the-gate/chapters/12', '/books/xss-book/chapters/1',
  '/books/the-gate/drawer', '/books/the-gate/chapters-page?page=2',
  '/ui/scrape/status', '/ui/ranking/status', '/ui/updates/status',
];

let world;
let cookie = '';
const docs = []; // [name, file]
let results = new Map(); // file name → messages

async function get(path, headers = {}) {
  const r = await fetch(world.base + path, { headers: { Cookie: cookie, Accept: 'text/html,*/*;q=0.8', ...headers },
    redirect: 'manual' });
  return { status: r.status, type: r.headers.get('content-type') || '', body: await r.text() };
}

before(async () => {
  if (noJava) return;
  world = await startWorld({ scrape: ['the-gate', 'river-song', 'xss-book'], site: { generate_books: 6 },
    env: { SCRAPER_PASSWORD: 'open sesame' } });
  const out = join(world.dir, 'nu');
  mkdirSync(out);
  const save = (name, html) => {
    const file = join(out, `${String(docs.length).padStart(2, '0')}.html`);
    writeFileSync(file, html);
    docs.push([name, file]);
  };
  // The login page, then every other page behind the session it gives.
  const login = await get('/login');
  assert.equal(login.status, 200);
  save('/login', login.body);
  const r = await fetch(world.base + '/login', { method: 'POST', redirect: 'manual',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ password: 'open sesame' }) });
  cookie = (r.headers.get('set-cookie') || '').split(';')[0];
  assert.ok(cookie, `no session from the login: ${r.status}`);
  const refresh = await fetch(world.base + '/ranking/refresh', { method: 'POST',
    headers: { Cookie: cookie, 'Content-Type': 'application/x-www-form-urlencoded' }, body: 'pages=1' });
  assert.equal(refresh.status, 200);
  for (let i = 0; i < 400; i++) {
    if ((await fetch(world.base + '/ui/ranking/status', { headers: { Cookie: cookie } })).headers.get('hx-redirect')) break;
    await new Promise((res) => setTimeout(res, 25));
  }
  for (const path of PAGES) {
    const got = await get(path);
    assert.match(got.type, /^text\/html/, path);
    assert.match(got.body, /^<!DOCTYPE html>/i, `${path} is not a whole page`);
    save(path, got.body);
  }
  for (const path of FRAGMENTS) {
    const got = await get(path, { 'HX-Request': 'true' });
    assert.equal(got.status, 200, path);
    // A swapped page leads with its title, which htmx moves into the head;
    // the drawer's entries go into its list.
    const m = got.body.match(/^\s*(<title>[^<]*<\/title>)/);
    const title = m ? m[1] : '<title>piece</title>';
    let body = m ? got.body.slice(m[0].length) : got.body;
    if (path.endsWith('/drawer')) body = `<div role="listbox" aria-label="Chapter list">${body}</div>`;
    save(`${path} (swapped in)`, '<!DOCTYPE html><html lang="en"><head><meta charset="utf-8">' +
      `${title}</head><body><main id="main-content">${body}</main></body></html>`);
  }
  const run = spawnSync('java', ['-Xss8m', '-jar', VNU, '--format', 'json', '--exit-zero-always',
    ...docs.map(([, f]) => f)], { encoding: 'utf8', maxBuffer: 64 << 20 });
  assert.equal(run.status, 0, run.stderr);
  for (const m of JSON.parse(run.stderr).messages) {
    const file = decodeURIComponent(new URL(m.url).pathname);
    if (!results.has(file)) results.set(file, []);
    results.get(file).push(m);
  }
});
after(async () => {
  await world?.stop();
});

describe('the HTML checker', { skip: noJava }, () => {
  test('reports no error on any page or piece', () => {
    assert.ok(docs.length >= PAGES.length + FRAGMENTS.length);
    const errors = [];
    for (const [name, file] of docs) {
      for (const m of results.get(file) || []) {
        if (m.type === 'error' || m.type === 'non-document-error') {
          errors.push(`${name}:${m.lastLine ?? '?'}: ${m.message} «${(m.extract || '').replace(/\s+/g, ' ')}»`);
        }
      }
    }
    assert.deepEqual(errors, [], errors.join('\n'));
  });

  test('the checker finds an error where there is one', () => {
    // The same run over a page known to be broken: a check that could not
    // fail would pass here too.
    const bad = join(world.dir, 'nu', 'bad.html');
    writeFileSync(bad, '<!DOCTYPE html><html lang="en"><head><title>x</title></head><body><a href="/"><button>x</button></a></body></html>');
    const run = spawnSync('java', ['-jar', VNU, '--format', 'json', '--exit-zero-always', bad], { encoding: 'utf8' });
    const msgs = JSON.parse(run.stderr).messages.filter((m) => m.type === 'error');
    assert.ok(msgs.some((m) => /button/.test(m.message)), JSON.stringify(msgs));
  });
});
