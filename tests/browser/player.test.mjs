// The reader's narration player in a real browser, against the Kokoro
// stand-in that speaks with espeak-ng: states, seeking, the paragraph
// highlight, prefetch of the next chapter, going on by itself, settings and
// the error state.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startWorld } from './harness.mjs';

const BOOK = { slug: 'listen', title: 'Listen Well', author: 'Echo Ray', chapters: 3 };
let world;
before(async () => {
  world = await startWorld({ books: [BOOK], site: { chapter_paragraphs: 2 }, kokoro: true });
});
after(async () => {
  await world?.stop();
});

async function faults(rules) {
  const r = await fetch(world.kokoroURL + '/_admin/faults', { method: 'POST', body: JSON.stringify(rules) });
  assert.equal(r.status, 200);
}
async function speechRequests() {
  const all = await (await fetch(world.kokoroURL + '/_admin/requests')).json();
  return all.filter((r) => r.path === '/v1/audio/speech').map((r) => r.body);
}
async function release() {
  await fetch(world.kokoroURL + '/_admin/release', { method: 'POST' });
}
const state = (page) => page.locator('#player-state-badge').getAttribute('data-state');
const waitState = (page, s, timeout = 20000) => page.waitForFunction(
  (want) => document.getElementById('player-state-badge').dataset.state === want, s, { timeout });
const audioProp = (page, prop) => page.evaluate((p) => document.getElementById('tts-audio-native')[p], prop);

// Opens a reader page; page.narrations records the bodies of the page's
// narration requests by chapter.
async function open(path, size = 'desktop', storage = {}) {
  const page = await world.page(size);
  page.narrations = [];
  page.on('request', (r) => {
    const m = /\/ui\/audio\/[^/]+\/(\d+)$/.exec(r.url());
    if (r.method() === 'POST' && m) page.narrations.push({ chapter: Number(m[1]), ...JSON.parse(r.postData()) });
  });
  if (Object.keys(storage).length > 0) {
    await page.addInitScript((s) => {
      for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
    }, storage);
  }
  await page.goto(world.base + path);
  return page;
}
const prefetches = (page) => page.narrations.filter((n) => n.chapter === 2);
async function until(cond, what, ms = 20000) {
  for (const end = Date.now() + ms; !(await cond());) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Seeks by a press at a fraction of the track's width.
async function pressTrack(page, fraction) {
  const box = await page.locator('#seek-track').boundingBox();
  await page.mouse.click(box.x + box.width * fraction, box.y + box.height / 2);
}

describe('player', () => {
  test('idle, generating, playing, paused and playing again', async () => {
    await faults([{ path: '^/v1/audio/speech$', hold: true }]);
    const page = await open(`/books/${BOOK.slug}/chapters/1`);
    assert.equal(await state(page), 'idle');
    assert.equal(await page.locator('#player-next-badge').getAttribute('data-state'), 'idle');
    assert.equal(await page.locator('#seek-track').isVisible(), false);
    await page.click('#player-play-btn');
    await waitState(page, 'generating');
    assert.equal(await page.locator('#player-play-icon').textContent(), '⌛');
    assert.equal(await page.locator('#player-title').textContent(), 'Ch.\u00a01\u00a0— generating…');
    assert.equal(await page.locator('#tts-status').textContent(), 'Generating audio…');
    assert.equal(await page.locator('#tts-status-bar').isVisible(), true);
    assert.equal(await page.locator('#player-play-btn').isDisabled(), true);
    assert.equal(await page.locator('#tts-voice').isDisabled(), true);
    assert.equal(await page.locator('#chapter-article p.tts-active').count(), 1);

    await faults([]);
    await release();
    await waitState(page, 'playing');
    assert.equal(await page.locator('#player-play-icon').textContent(), '\u25AE\u25AE');
    assert.equal(await page.locator('#player-title').textContent(), 'Ch.\u00a01');
    assert.equal(await page.locator('#tts-status-bar').isVisible(), false);
    assert.equal(await page.locator('#seek-track').isVisible(), true);
    assert.match(await audioProp(page, 'src'), /\/ui\/audio-proxy\/listen\/1\?voice=af_bella&speed=1\.00$/);
    const reqs = await speechRequests();
    assert.equal(reqs.at(-1).voice, 'af_bella');

    await page.click('#player-play-btn');
    await waitState(page, 'paused');
    assert.equal(await page.locator('#player-play-icon').textContent(), '▶');
    assert.equal(await audioProp(page, 'paused'), true);
    await page.click('#player-play-btn');
    await waitState(page, 'playing');
    assert.equal(await audioProp(page, 'paused'), false);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('seeking by press and by drag; the highlight follows the time', async () => {
    const page = await open(`/books/${BOOK.slug}/chapters/1`);
    await page.click('#player-play-btn');
    await waitState(page, 'playing');
    await page.click('#player-play-btn');
    await waitState(page, 'paused');
    const duration = await audioProp(page, 'duration');
    assert.ok(duration > 2, `duration ${duration}`);
    const paragraphs = await page.locator('#chapter-article p').count();
    const activeIndex = () => page.evaluate(() => Array.from(document.querySelectorAll('#chapter-article p'))
      .findIndex((p) => p.classList.contains('tts-active')));

    await pressTrack(page, 0.5);
    await page.waitForFunction(() => document.getElementById('seek-fill').style.width !== '0.00%');
    let t = await audioProp(page, 'currentTime');
    assert.ok(Math.abs(t / duration - 0.5) < 0.05, `at ${t} of ${duration}`);
    // Moving the bar while paused makes it playable again, and it plays.
    await waitState(page, 'playing');
    await page.click('#player-play-btn');
    await waitState(page, 'paused');
    // The highlight follows the share of the text read, by its length.
    const at = (await audioProp(page, 'currentTime')) / duration;
    const want = await page.evaluate((f) => {
      const lengths = Array.from(document.querySelectorAll('#chapter-article p'))
        .map((p) => Math.max(1, p.textContent.trim().length));
      const total = lengths.reduce((a, b) => a + b, 0);
      let sum = 0;
      for (let i = 0; i < lengths.length; i++) {
        sum += lengths[i];
        if (f < sum / total) return i;
      }
      return lengths.length - 1;
    }, at);
    assert.ok(paragraphs > 1);
    await page.waitForFunction((i) => document.querySelectorAll('#chapter-article p')[i].classList.contains('tts-active'), want);
    assert.equal(await page.locator('#chapter-article p.tts-active').count(), 1);

    // Drag from a fifth to nine tenths of the track, released elsewhere.
    const box = await page.locator('#seek-track').boundingBox();
    const y = box.y + box.height / 2;
    await page.mouse.move(box.x + box.width * 0.2, y);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.6, y, { steps: 4 });
    await page.mouse.move(box.x + box.width * 0.9, y - 40, { steps: 4 });
    await page.mouse.up();
    t = await audioProp(page, 'currentTime');
    assert.ok(Math.abs(t / duration - 0.9) < 0.05, `at ${t} of ${duration}`);
    assert.match(await page.locator('#seek-fill').evaluate((e) => e.style.width), /^(8[5-9]|9[0-5])(\.\d+)?%$/);
    assert.match(await page.locator('#seek-cur').textContent(), /^\d+:\d\d$/);
    assert.equal(await page.locator('#seek-tot').textContent(),
      `${Math.floor(duration / 60)}:${String(Math.floor(duration % 60)).padStart(2, '0')}`);
    await page.waitForFunction((last) => document.querySelectorAll('#chapter-article p')[last].classList.contains('tts-active'),
      Math.min(paragraphs - 1, Math.floor(0.9 * paragraphs)));
    assert.notEqual(await activeIndex(), -1);
    await page.context().close();
  });

  test('prefetch of the next chapter past 80%, once, and again after a speed change', async () => {
    const page = await open(`/books/${BOOK.slug}/chapters/1`);
    await page.click('#player-play-btn');
    await waitState(page, 'playing');
    await page.click('#player-play-btn');
    await waitState(page, 'paused');
    await pressTrack(page, 0.5);
    await page.waitForTimeout(300);
    assert.equal(prefetches(page).length, 0);
    await pressTrack(page, 0.85);
    await page.waitForFunction(() => ['generating', 'ready'].includes(document.getElementById('player-next-badge').dataset.state));
    await page.waitForFunction(() => document.getElementById('player-next-badge').dataset.state === 'ready', null, { timeout: 20000 });
    assert.equal(prefetches(page).length, 1);
    assert.deepEqual(prefetches(page)[0], { chapter: 2, voice: 'af_bella', speed: 1 });
    // The server made the next chapter's narration: it is in its cache now.
    const cached = await page.evaluate(async () => (await fetch('/ui/audio-proxy/listen/2?voice=af_bella&speed=1.0', { method: 'HEAD' })).status);
    assert.equal(cached, 200);
    // Past 80% again: no second prefetch.
    await pressTrack(page, 0.3);
    await pressTrack(page, 0.9);
    await page.waitForTimeout(500);
    assert.equal(prefetches(page).length, 1);
    // A new speed lets it fire again, with that speed.
    await page.click('#settings-btn');
    await page.locator('#tts-speed').fill('1.5');
    assert.equal(await page.locator('#tts-speed-label').textContent(), '1.5×');
    assert.equal(await page.evaluate(() => localStorage.getItem('tts_speed')), '1.5');
    await page.mouse.click(10, 300);
    await pressTrack(page, 0.3);
    await pressTrack(page, 0.88);
    await until(() => prefetches(page).length === 2, 'the second prefetch');
    await page.waitForFunction(() => document.getElementById('player-next-badge').dataset.state === 'ready', null, { timeout: 20000 });
    assert.equal(prefetches(page)[1].speed, 1.5);
    await page.evaluate(() => localStorage.removeItem('tts_speed'));
    await page.context().close();
  });

  test('auto-play goes on to the next chapter and starts it; the last chapter ends idle', async () => {
    const page = await open(`/books/${BOOK.slug}/chapters/2`);
    await page.click('#settings-btn');
    await page.check('#tts-autoplay');
    assert.equal(await page.evaluate(() => localStorage.getItem('tts_autonext')), 'true');
    await page.mouse.click(10, 300);
    await page.click('#player-play-btn');
    await waitState(page, 'playing');
    // Near the end, played fast.
    await page.evaluate(() => {
      const a = document.getElementById('tts-audio-native');
      a.currentTime = Math.max(0, a.duration - 0.5);
    });
    await page.waitForURL(world.base + `/books/${BOOK.slug}/chapters/3`, { timeout: 20000 });
    await page.waitForFunction(() => document.getElementById('player-title').textContent.startsWith('Ch.\u00a03'));
    await waitState(page, 'playing');
    assert.equal(await page.locator('#tts-autoplay').isChecked(), true);
    assert.equal(await page.evaluate(() => localStorage.getItem('tts_autostart')), null);

    // The last chapter: no next badge, no prefetch, idle at the end.
    assert.equal(await page.locator('#player-next-row').isVisible(), false);
    const before = page.narrations.length;
    await page.evaluate(() => {
      const a = document.getElementById('tts-audio-native');
      a.currentTime = a.duration * 0.9;
    });
    await page.waitForTimeout(400);
    assert.equal(page.narrations.length, before);
    await page.evaluate(() => {
      const a = document.getElementById('tts-audio-native');
      a.currentTime = Math.max(0, a.duration - 0.3);
    });
    await waitState(page, 'idle');
    assert.equal(page.url(), world.base + `/books/${BOOK.slug}/chapters/3`);
    assert.equal(await page.locator('#seek-track').isVisible(), false);
    // A navigation stops narration.
    await page.click('#player-play-btn');
    await waitState(page, 'playing');
    await page.click('#mini-player a[title="Previous chapter"]');
    await page.waitForFunction(() => document.getElementById('player-title').textContent === 'Ch.\u00a02');
    assert.equal(await state(page), 'idle');
    await page.evaluate(() => localStorage.removeItem('tts_autonext'));
    await page.context().close();
  });

  test('autoplay=1 starts narration without storing the setting', async () => {
    const page = await open(`/books/${BOOK.slug}/chapters/1?autoplay=1`);
    await waitState(page, 'playing');
    assert.equal(await page.locator('#tts-autoplay').isChecked(), true);
    assert.equal(await page.evaluate(() => localStorage.getItem('tts_autonext')), null);
    await page.context().close();
  });

  test('stored voice: kept when offered, the default otherwise', async () => {
    const page = await open(`/books/${BOOK.slug}/chapters/1`);
    assert.equal(await page.inputValue('#tts-voice'), 'af_bella');
    await page.evaluate(() => localStorage.setItem('tts_voice', 'xx_nobody'));
    await page.reload();
    assert.equal(await page.inputValue('#tts-voice'), 'af_bella');
    await page.click('#settings-btn');
    await page.selectOption('#tts-voice', 'bm_george');
    assert.equal(await page.evaluate(() => localStorage.getItem('tts_voice')), 'bm_george');
    await page.reload();
    assert.equal(await page.inputValue('#tts-voice'), 'bm_george');
    await page.mouse.click(10, 300);
    await page.click('#player-play-btn');
    await waitState(page, 'playing');
    assert.equal((await speechRequests()).at(-1).voice, 'bm_george');
    await page.evaluate(() => localStorage.removeItem('tts_voice'));
    await page.context().close();
  });

  test('a failing synthesis shows the error; play again retries', async () => {
    await faults([{ path: '^/v1/audio/speech$', times: 1, status: 500, body: 'engine down' }]);
    // A speed of its own, so that no earlier narration is in the server's cache.
    const page = await open(`/books/${BOOK.slug}/chapters/3`, 'desktop', { tts_speed: '0.7' });
    await page.click('#player-play-btn');
    await waitState(page, 'error');
    assert.equal(await page.locator('#player-title').textContent(), 'Error');
    assert.match(await page.locator('#tts-status').textContent(), /^Error: 502: /);
    assert.equal(await page.locator('#chapter-article p.tts-active').count(), 0);
    await page.click('#player-play-btn');
    await waitState(page, 'playing');
    await faults([]);
    await page.context().close();
  });
});

describe('player without narration', () => {
  let bare;
  before(async () => {
    bare = await startWorld({ books: [BOOK], scrape: [BOOK.slug], site: { chapter_paragraphs: 1 } });
  });
  after(async () => {
    await bare?.stop();
  });
  test('no player and no voice settings; the chapter controls and text settings stay', async () => {
    for (const size of ['phone', 'desktop']) {
      const page = await bare.page(size);
      await page.goto(bare.base + `/books/${BOOK.slug}/chapters/1`);
      assert.equal(await page.locator('#player-play-btn').count(), 0);
      assert.equal(await page.locator('#tts-voice').count(), 0);
      assert.equal(await page.locator('audio').count(), 0);
      assert.equal(await page.locator('#player-state-badge').count(), 0);
      assert.equal(await page.locator('#mini-player a[title="Next chapter"]').isVisible(), true);
      await page.click('#settings-btn');
      assert.equal(await page.locator('#reader-theme').isVisible(), true);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    }
  });
});
