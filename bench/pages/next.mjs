// "Next" in the reader on a throttled phone, on a 3,000-chapter book beside
// a 3-chapter book in the same run: the bytes that cross the wire for one
// Next (the htmx fragment, gzip or Brotli as chromium asks) and the time from
// the tap until the next chapter's article is in place, with chromium's CPU
// slowed 4x and the network held to 1.6 Mbit/s down, 750 kbit/s up and a
// 150 ms round trip. The goals: at most 20 KB for the long book's Next, and
// its time within 1.3x of the short book's.
//
//   node bench/pages/next.mjs [rounds]      (QUILLERY_BIN picks the binary)
//
// The library is scraped from the source-site stand-in by the binary
// itself; everything runs on loopback and is removed at the end.
import { startWorld } from '../../tests/browser/harness.mjs';

const rounds = Number(process.argv[2] || 5);
const books = [
  { slug: 'long-road', title: 'The Long Road', author: 'Ann Vale', status: 'Ongoing', genres: ['Fantasy'], chapters: 3000 },
  { slug: 'short-walk', title: 'A Short Walk', author: 'Ben Hale', status: 'Completed', genres: ['Drama'], chapters: 3 },
];
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];

const world = await startWorld({ books });
try {
  // One Next on a page opened at chapter `from`: { bytes, ms }.
  async function next(slug, from) {
    const page = await world.page('phone');
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Network.enable');
    await page.goto(`${world.base}/books/${slug}/chapters/${from}`, { waitUntil: 'networkidle' });
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
    await cdp.send('Network.emulateNetworkConditions', {
      offline: false, latency: 150, downloadThroughput: 1.6e6 / 8, uploadThroughput: 750e3 / 8,
    });
    let bytes = 0;
    cdp.on('Network.loadingFinished', (e) => { bytes += e.encodedDataLength; });
    const start = Date.now();
    await page.click('#mini-player a[title="Next chapter"]');
    await page.waitForFunction((n) => {
      const a = document.getElementById('chapter-article');
      return a && a.textContent.includes(`chapter ${n} of`) && !document.querySelector('.htmx-request');
    }, from + 1, { polling: 16, timeout: 60000 });
    const ms = Date.now() - start;
    await page.context().close();
    return { bytes, ms };
  }

  const results = { 'long-road': [], 'short-walk': [] };
  for (let i = 0; i < rounds; i++) {
    // Taking turns, so other load on the machine falls on both alike.
    results['long-road'].push(await next('long-road', 1500 + i));
    results['short-walk'].push(await next('short-walk', 1));
  }
  const long = { bytes: median(results['long-road'].map((r) => r.bytes)), ms: median(results['long-road'].map((r) => r.ms)) };
  const short = { bytes: median(results['short-walk'].map((r) => r.bytes)), ms: median(results['short-walk'].map((r) => r.ms)) };
  for (const [slug, rs] of Object.entries(results)) {
    console.log(`${slug}: ` + rs.map((r) => `${r.ms} ms/${r.bytes} B`).join(', '));
  }
  console.log(`Next on the 3,000-chapter book: median ${long.bytes} bytes on the wire (goal: <= 20480), ${long.ms} ms`);
  console.log(`Next on the 3-chapter book: median ${short.bytes} bytes, ${short.ms} ms`);
  console.log(`time ratio long/short = ${(long.ms / short.ms).toFixed(2)} (goal: <= 1.3); ` +
    `${rounds} rounds, chromium CPU x4, 1.6 Mbit/s, 150 ms`);
} finally {
  await world.stop();
}
