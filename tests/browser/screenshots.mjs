// Screenshots of pages at phone and desktop size, for looking at the
// interface as a reader sees it:
//   node tests/browser/screenshots.mjs <base URL> <out dir> <path> [<path>...]
// A path may end in "#name=<file stem>"; each gives <stem>-phone.png and
// <stem>-desktop.png. "!click=<selector>" after the path clicks before the shot.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { DESKTOP, PHONE, launch } from './browser.mjs';

const [base, out, ...paths] = process.argv.slice(2);
if (!base || !out || paths.length === 0) {
  console.error('usage: screenshots.mjs <base URL> <out dir> <path>...');
  process.exit(2);
}
mkdirSync(out, { recursive: true });
const browser = await launch();
try {
  for (const spec of paths) {
    const [pathPart, ...opts] = spec.split('!');
    let [path, name] = pathPart.split('#name=');
    name = name || (path.replace(/[^a-z0-9]+/gi, '_').replace(/^_|_$/g, '') || 'home');
    for (const [size, vp] of [['phone', PHONE], ['desktop', DESKTOP]]) {
      const ctx = await browser.newContext({ viewport: vp, deviceScaleFactor: 1,
        isMobile: size === 'phone', hasTouch: size === 'phone' });
      const page = await ctx.newPage();
      page.on('pageerror', (e) => console.error(`${name} ${size}: page error: ${e.message}`));
      page.on('dialog', async (d) => {
        console.error(`${name} ${size}: DIALOG ${d.message()}`);
        await d.dismiss();
      });
      await page.goto(base + path, { waitUntil: 'networkidle' });
      for (const o of opts) {
        const [verb, arg] = o.split('=');
        if (verb === 'click') await page.click(arg);
        if (verb === 'eval') await page.evaluate(arg);
        if (verb === 'type') {
          const [sel, text] = arg.split(':');
          await page.fill(sel, text);
        }
        await page.waitForTimeout(300);
      }
      await page.waitForTimeout(200);
      const file = join(out, `${name}-${size}.png`);
      await page.screenshot({ path: file, fullPage: false });
      console.log(file);
      await ctx.close();
    }
  }
} finally {
  await browser.close();
}
