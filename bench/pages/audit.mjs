// Lighthouse (npm lighthouse@12.2.3, mobile preset, Debian's chromium)
// accessibility and best-practices scores of the home page, a book page and
// the reader, each with the audits that cost points. The goal: 100 and 100.
//
//   bench/pages/audit.sh     (installs Lighthouse, then runs this)
//
// QUILLERY_BIN picks the binary. Everything runs on loopback and is removed
// at the end.
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromiumPath } from '../../tests/browser/browser.mjs';
import { startWorld } from '../../tests/browser/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const pages = [
  ['home', '/'],
  ['book', '/books/the-gate'],
  ['reader', '/books/the-gate/chapters/12'],
];

const world = await startWorld({ scrape: ['the-gate', 'river-song'] });
let failed = false;
try {
  for (const [name, path] of pages) {
    const out = join(world.dir, 'lh.json');
    const r = spawnSync(join(here, 'node_modules/.bin/lighthouse'), [world.base + path, '--quiet',
      '--only-categories=accessibility,best-practices', '--output=json', `--output-path=${out}`,
      '--chrome-flags=--headless=new --no-sandbox --disable-gpu'],
    { env: { ...process.env, CHROME_PATH: chromiumPath() }, encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`lighthouse ${path}: ${r.stderr}`);
    const rep = JSON.parse(readFileSync(out, 'utf8'));
    const scores = {};
    const lost = [];
    for (const [id, cat] of Object.entries(rep.categories)) {
      scores[id] = Math.round(cat.score * 100);
      for (const ref of cat.auditRefs) {
        const a = rep.audits[ref.id];
        if (ref.weight > 0 && a.score !== null && a.score < 1) lost.push(`${id}/${ref.id}: ${a.title}`);
      }
    }
    if (scores.accessibility < 100 || scores['best-practices'] < 100) failed = true;
    console.log(`${name}: accessibility ${scores.accessibility}, best practices ${scores['best-practices']}` +
      (lost.length ? `\n  ${lost.join('\n  ')}` : ''));
  }
  console.log(`Lighthouse 12.2.3 mobile preset, ${chromiumPath()} (goal: 100 and 100)`);
} finally {
  await world.stop();
}
process.exitCode = failed ? 1 : 0;
