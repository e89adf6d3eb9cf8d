// Lighthouse (npm lighthouse@12.2.3, mobile, Debian's chromium) performance
// scores of the home page, a book page and the reader (a 3,000-chapter book
// and a 3-chapter one), each beside nginx serving the same bytes (the page,
// its stylesheet, htmx, icons and manifest saved under the same addresses,
// with gzip_static) in the same run. The goal: at least 95 for every page.
//
//   bench/pages/lighthouse.sh [runs]     (installs Lighthouse, then runs this)
//
// QUILLERY_BIN picks the binary. Everything runs on loopback and is removed
// at the end.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromiumPath } from '../../tests/browser/browser.mjs';
import { startWorld } from '../../tests/browser/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const runs = Number(process.argv[2] || 3);
const books = [
  { slug: 'long-road', title: 'The Long Road', author: 'Ann Vale', status: 'Ongoing', genres: ['Fantasy'], chapters: 3000 },
  { slug: 'short-walk', title: 'A Short Walk', author: 'Ben Hale', status: 'Completed', genres: ['Drama'], chapters: 3 },
];
const pages = [
  ['home', '/'],
  ['book', '/books/long-road'],
  ['reader-3000', '/books/long-road/chapters/1500'],
  ['reader-3', '/books/short-walk/chapters/2'],
];
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];

function lighthouse(url, out) {
  const r = spawnSync(join(here, 'node_modules/.bin/lighthouse'), [url, '--quiet',
    '--only-categories=performance', '--output=json', `--output-path=${out}`,
    '--chrome-flags=--headless=new --no-sandbox --disable-gpu'],
  { env: { ...process.env, CHROME_PATH: chromiumPath() }, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`lighthouse ${url}: ${r.stderr}`);
  const rep = JSON.parse(readFileSync(out, 'utf8'));
  return {
    score: Math.round(rep.categories.performance.score * 100),
    fcp: Math.round(rep.audits['first-contentful-paint'].numericValue),
    lcp: Math.round(rep.audits['largest-contentful-paint'].numericValue),
  };
}

const world = await startWorld({ books });
let nginx;
try {
  // The nginx peer: every page and what it loads, saved under its address.
  const www = join(world.dir, 'www');
  const save = async (path, file) => {
    const r = await fetch(world.base + path);
    const body = Buffer.from(await r.arrayBuffer());
    const to = join(www, file);
    mkdirSync(dirname(to), { recursive: true });
    writeFileSync(to, body);
    return body.toString('utf8');
  };
  const assets = new Set(['/manifest.webmanifest']);
  for (const [name, path] of pages) {
    const html = await save(path, `${name}.html`);
    for (const m of html.matchAll(/"(\/assets\/[^"]+)"/g)) assets.add(m[1]);
  }
  const manifest = await save('/manifest.webmanifest', 'manifest.webmanifest');
  for (const m of manifest.matchAll(/"(\/assets\/[^"]+)"/g)) assets.add(m[1]);
  for (const a of assets) await save(a, a.slice(1));
  execFileSync('sh', ['-c', `find '${www}' -type f ! -name '*.png' -exec gzip -9 -k {} +`]);
  // nginx's workers run as another user.
  execFileSync('chmod', ['-R', 'a+rX', world.dir]);
  const nport = 20000 + Math.floor(Math.random() * 20000);
  const locations = pages.map(([name, path]) => `location = ${path} { try_files /${name}.html =404; }`).join('\n    ');
  writeFileSync(join(world.dir, 'nginx.conf'), `worker_processes 2; pid ${world.dir}/nginx.pid;
error_log ${world.dir}/nginx-error.log warn; daemon off;
events { worker_connections 1024; }
http { access_log off; gzip_static on; gzip_vary on; default_type text/html;
  types { text/css css; text/javascript js; image/png png; image/svg+xml svg; application/manifest+json webmanifest; }
  server { listen 127.0.0.1:${nport}; root ${www};
    ${locations}
    location /assets/ { add_header Cache-Control "public, max-age=31536000, immutable"; }
  }
}
`);
  nginx = spawn(execFileSync('sh', ['-c', 'command -v nginx || echo /usr/sbin/nginx'], { encoding: 'utf8' }).trim(),
    ['-p', world.dir, '-c', join(world.dir, 'nginx.conf')], { stdio: 'ignore' });
  const peer = `http://127.0.0.1:${nport}`;
  for (let i = 0; i < 100; i++) {
    try { if ((await fetch(peer + '/')).ok) break; } catch { /* not yet */ }
    await new Promise((r) => setTimeout(r, 50));
  }

  const lines = [];
  for (const [name, path] of pages) {
    const ours = [], theirs = [];
    for (let i = 0; i < runs; i++) {
      // Taking turns, so other load on the machine falls on both alike.
      ours.push(lighthouse(world.base + path, join(world.dir, 'lh.json')));
      theirs.push(lighthouse(peer + path, join(world.dir, 'lh.json')));
    }
    const q = median(ours.map((r) => r.score)), n = median(theirs.map((r) => r.score));
    const line = `${name}: quillery score ${q} (runs ${ours.map((r) => r.score).join('/')}, ` +
      `FCP ${median(ours.map((r) => r.fcp))} ms, LCP ${median(ours.map((r) => r.lcp))} ms)  ` +
      `nginx ${n} (FCP ${median(theirs.map((r) => r.fcp))} ms)  ratio=${(q / n).toFixed(2)}  (goal: >= 95)`;
    console.log(line);
    lines.push(line);
  }
  console.log(`${runs} runs each, Lighthouse 12.2.3 mobile preset, ${chromiumPath()}`);
} finally {
  if (nginx) nginx.kill('SIGTERM');
  await world.stop();
}
