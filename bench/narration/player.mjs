// From pressing play in the reader to the first audio frame playing, against
// an audio element playing the same file straight from the Kokoro-FastAPI
// stand-in, in the same browser and the same run:
//
//   quillery  the reader's play button: the narration request, the server's
//             call to the stand-in, the proxy, the player and the browser's
//             decoder, until the audio element reports "playing";
//   direct    an audio element given the stand-in's download address and
//             played, until it reports "playing".
//
// Every chapter holds the same text, so after a warm-up the stand-in answers
// from its cache: there is no synthesis in either, and the difference is
// this program's own share (request, proxy and player).
//
//   node bench/narration/player.mjs [quillery binary] [rounds]   (defaults: build/quillery, 31)
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { cpus, loadavg, tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const { launch } = await import(join(root, 'tests/browser/browser.mjs'));
const bin = process.argv[2] || join(root, 'build/quillery');
const rounds = Number(process.argv[3] || 31);
const TEXT = 'The gate opened at dawn, and the young man walked through it without looking back.';

function start(cmd, args, env, ready) {
  return new Promise((res, rej) => {
    const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    const onLine = (l) => {
      const port = ready(l);
      if (port) res({ child, port });
    };
    createInterface({ input: child.stdout }).on('line', onLine);
    createInterface({ input: child.stderr }).on('line', onLine);
    child.on('exit', (c) => rej(new Error(`${cmd} exited with ${c}`)));
  });
}

const dir = mkdtempSync(join(tmpdir(), 'quillery-player-bench-'));
const children = [];
let browser;
try {
  for (let n = 1; n <= rounds + 1; n++) {
    const lo = Math.floor((n - 1) / 50) * 50 + 1;
    const block = join(dir, 'lib', 'bench-book', 'vol-0', `${lo}-${lo + 49}`);
    mkdirSync(block, { recursive: true });
    writeFileSync(join(block, `chapter-${n}.md`), `# Chapter\n\n${TEXT}\n`);
  }
  writeFileSync(join(dir, 'lib', 'bench-book', 'metadata.yaml'), 'slug: bench-book\ntitle: Bench\nauthor: ""\nsource_url: ""\n');
  const kokoro = await start('python3', ['-u', join(root, 'tests/fakes/kokoro.py')], {},
    (l) => (l.startsWith('READY ') ? Number(l.slice(6)) : 0));
  children.push(kokoro.child);
  const kokoroURL = `http://127.0.0.1:${kokoro.port}`;
  const port = 20000 + Math.floor(Math.random() * 20000);
  const serve = await start(bin, ['serve'], {
    SCRAPER_HTTP_ADDR: `127.0.0.1:${port}`, SCRAPER_STATIC_ROOT: join(dir, 'lib'),
    KOKORO_URL: kokoroURL, SCRAPER_ASSETS_DIR: join(root, 'tests/browser'), LOG_LEVEL: 'info',
  }, (l) => (l.includes('HTTP server listening') ? port : 0));
  children.push(serve.child);
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 100; i++) {
    try { if ((await fetch(base + '/health')).ok) break; } catch { await new Promise((r) => setTimeout(r, 50)); }
  }

  browser = await launch(['--autoplay-policy=no-user-gesture-required']);
  const page = await (await browser.newContext()).newPage();
  const ours = [];
  const direct = [];
  const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];

  async function playReader(n) {
    await page.goto(`${base}/books/bench-book/chapters/${n}`);
    return page.evaluate(() => new Promise((res, rej) => {
      const audio = document.getElementById('tts-audio-native');
      const t0 = performance.now();
      audio.addEventListener('playing', () => res(performance.now() - t0), { once: true });
      audio.addEventListener('error', () => rej(new Error('audio error')), { once: true });
      document.getElementById('player-play-btn').click();
    }));
  }
  async function playDirect(url) {
    await page.goto(`${base}/health`);
    return page.evaluate((src) => new Promise((res, rej) => {
      const audio = document.createElement('audio');
      audio.preload = 'none';
      document.body.appendChild(audio);
      const t0 = performance.now();
      audio.addEventListener('playing', () => res(performance.now() - t0), { once: true });
      audio.addEventListener('error', () => rej(new Error('audio error')), { once: true });
      audio.src = src;
      audio.load();
      audio.play().catch(rej);
    }), url);
  }

  // Warm-up: the stand-in keeps the audio, the browser its connections.
  await playReader(1);
  const files = await (await fetch(kokoroURL + '/_admin/files')).json();
  const file = Object.keys(files)[0];
  for (let n = 2; n <= rounds + 1; n++) {
    const first = n % 2 === 0;
    let o;
    let d;
    if (first) o = await playReader(n);
    d = await playDirect(`${kokoroURL}/v1/download/${file}`);
    if (!first) o = await playReader(n);
    ours.push(o);
    direct.push(d);
    console.log(`round ${n - 1}: quillery ${o.toFixed(1)} ms, direct ${d.toFixed(1)} ms`);
  }
  const mo = median(ours);
  const md = median(direct);
  console.log(`medians over ${rounds} rounds: press play to first frame quillery ${mo.toFixed(1)} ms, ` +
    `direct ${md.toFixed(1)} ms, ratio ${(mo / md).toFixed(2)}`);
  console.log(`this program's share (request, proxy, player): ${(mo - md).toFixed(1)} ms (goal: under 50 ms)`);
  console.log(`(${cpus().length} cores, load average ${loadavg()[0].toFixed(2)})`);
} finally {
  await browser?.close();
  for (const c of children) c.kill('SIGTERM');
  rmSync(dir, { recursive: true, force: true });
}
