// The reader's saved place, kept in local storage: "reading_progress" maps a
// book's slug to the number of the chapter last read, and "reading_place"
// maps it to where in that chapter: { chapter, paragraph (the index of the
// first paragraph in view), fraction (of the chapter scrolled, 0 to 1), last
// (the book's last chapter number then) }. Shared by the page scripts that
// read it; placed before them. savePlace and readPlace are the only ways in
// and out, so the place can be kept elsewhere as well.
'use strict';

function readStored(key) {
  try {
    const v = JSON.parse(localStorage.getItem(key) || '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch (e) {
    return {};
  }
}

function writeStored(key, v) {
  try {
    localStorage.setItem(key, JSON.stringify(v));
  } catch (e) {
    // Without storage nothing is kept.
  }
}

// An unreadable or missing record counts as empty.
function readProgress() {
  return readStored('reading_progress');
}

// When each book was last read: "reading_times", a slug to milliseconds
// since the epoch, set for the books whose place writeProgress changes.
function readReadTimes() {
  return readStored('reading_times');
}

function writeProgress(p) {
  const before = readProgress();
  const times = readReadTimes();
  const now = Date.now();
  for (const slug of Object.keys(p)) {
    if (before[slug] !== p[slug]) times[slug] = now;
  }
  for (const slug of Object.keys(times)) {
    if (!(slug in p)) delete times[slug];
  }
  writeStored('reading_progress', p);
  writeStored('reading_times', times);
}

// The place in a book: { chapter, paragraph, fraction, last }, or null when
// the book was never read. A chapter without a position of its own (saved
// before positions were) is read from its top.
function readPlace(slug) {
  const chapter = Number(readProgress()[slug]) || 0;
  if (!chapter) return null;
  const at = readStored('reading_place')[slug];
  const place = { chapter: chapter, paragraph: 0, fraction: 0, last: 0, at: 0 };
  if (at && typeof at === 'object' && Number(at.chapter) === chapter) {
    place.at = Number(at.at) || 0;
    place.paragraph = Math.max(0, Math.floor(Number(at.paragraph) || 0));
    place.fraction = Math.min(1, Math.max(0, Number(at.fraction) || 0));
    place.last = Math.max(0, Math.floor(Number(at.last) || 0));
  }
  return place;
}

function savePlace(slug, place, share = true) {
  const all = readStored('reading_place');
  all[slug] = {
    chapter: place.chapter,
    paragraph: place.paragraph || 0,
    fraction: Math.round((place.fraction || 0) * 1000) / 1000,
    last: place.last || 0,
    at: Date.now(),
  };
  writeStored('reading_place', all);
  // The chapter goes into reading_progress there, and the place to the
  // server, which keeps it for every device: at once for a new chapter,
  // else at most every five seconds, the last place of a run of scrolling
  // included.
  if (share) {
    shareThrottled(slug, place.chapter, place.fraction || 0);
  } else {
    const p = readProgress();
    p[slug] = place.chapter;
    writeProgress(p);
  }
}

const SHARE_EVERY_MS = 5000;
const shared = window.__placesShared || (window.__placesShared = {});
// The place goes with the time it was taken, so a place sent late never
// passes for newer than another device's.
function shareThrottled(slug, chapter, fraction) {
  const s = shared[slug] || (shared[slug] = { at: 0, chapter: 0, fraction: -1, timer: 0 });
  clearTimeout(s.timer);
  s.timer = 0;
  const taken = Date.now();
  const send = () => {
    if (s.chapter === chapter && Math.abs(s.fraction - fraction) < 0.001) return;
    s.at = Date.now();
    s.chapter = chapter;
    s.fraction = fraction;
    savePlaceOnServer(slug, chapter, fraction, taken);
  };
  const wait = s.at + SHARE_EVERY_MS - taken;
  if (s.chapter !== chapter || wait <= 0) {
    send();
    return;
  }
  // The local record already has the chapter; the server gets it soon.
  const p = readProgress();
  p[slug] = chapter;
  writeProgress(p);
  s.timer = setTimeout(() => {
    s.timer = 0;
    send();
  }, wait);
}

function forgetPlace(slug) {
  const p = readProgress();
  delete p[slug];
  writeProgress(p);
  const all = readStored('reading_place');
  delete all[slug];
  writeStored('reading_place', all);
  // Forgotten on the server too, so other devices drop it as well.
  const u = readUnsent();
  delete u[slug];
  writeUnsent(u);
  fetch(placeURL(slug), { method: 'DELETE' }).catch(() => {});
}

// "Ch 212 / 420 · 50%": the chapter, the book's last chapter, and how far
// into the book that is.
function placeText(place) {
  if (!place) return '';
  if (!place.last) return 'Ch ' + place.chapter;
  const done = Math.min(1, Math.max(0, (place.chapter - 1 + place.fraction) / place.last));
  return 'Ch ' + place.chapter + ' / ' + place.last + ' · ' + Math.floor(done * 100) + '%';
}

// The server keeps one place per book for every browser and for KOReader.
// A place the server could not take is kept under "reading_places_unsent"
// (slug to {chapter, position, updated, device}) and sent once it answers.
function deviceName() {
  const ua = navigator.userAgent || '';
  const os = /Android/.test(ua) ? 'Android' : /iPhone|iPad/.test(ua) ? 'iOS'
    : /Mac OS/.test(ua) ? 'macOS' : /Windows/.test(ua) ? 'Windows'
      : /Linux/.test(ua) ? 'Linux' : 'a browser';
  const app = /Firefox\//.test(ua) ? 'Firefox' : /Edg\//.test(ua) ? 'Edge'
    : /Chrom(e|ium)\//.test(ua) ? 'Chromium' : /Safari\//.test(ua) ? 'Safari' : 'Browser';
  return app + ' on ' + os;
}

function readUnsent() {
  try {
    const v = JSON.parse(localStorage.getItem('reading_places_unsent') || '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch (e) {
    return {};
  }
}

function writeUnsent(u) {
  try {
    if (Object.keys(u).length === 0) localStorage.removeItem('reading_places_unsent');
    else localStorage.setItem('reading_places_unsent', JSON.stringify(u));
  } catch (e) {
    // Without storage an unsent place is lost.
  }
}

function placeURL(slug) {
  return '/api/progress/' + encodeURIComponent(slug);
}

// Sends a place; true once the server has answered (taken, or refused for a
// newer one, which then becomes the local record too).
async function sendPlace(slug, place) {
  let r;
  try {
    r = await fetch(placeURL(slug), {
      method: 'PUT',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(place),
      keepalive: true,
    });
  } catch (e) {
    return false;
  }
  if (r.status === 409) {
    try {
      const newer = await r.json();
      const p = readProgress();
      if (newer && newer.chapter) p[slug] = newer.chapter;
      writeProgress(p);
    } catch (e) {
      // The record stays as it was.
    }
  }
  // Other refusals (a chapter gone, a bad place) would fail again.
  return r.status < 500;
}

// Saves the place of a book on the server (and the chapter locally at
// once); kept to be sent later while the server cannot be reached.
async function savePlaceOnServer(slug, chapter, position, updated) {
  const p = readProgress();
  p[slug] = chapter;
  writeProgress(p);
  const place = { chapter: chapter, position: Math.min(1, Math.max(0, position || 0)),
    updated: updated || Date.now(), device: deviceName() };
  const unsent = readUnsent();
  unsent[slug] = place;
  writeUnsent(unsent);
  if (await sendPlace(slug, place)) {
    const u = readUnsent();
    if (u[slug] && u[slug].updated === place.updated) delete u[slug];
    writeUnsent(u);
  }
}

// The same place handed to the browser as the page goes away.
function beaconPlace(slug, chapter, position, updated) {
  const place = { chapter: chapter, position: Math.min(1, Math.max(0, position || 0)),
    updated: updated || Date.now(), device: deviceName() };
  const unsent = readUnsent();
  unsent[slug] = place;
  writeUnsent(unsent);
  const blob = new Blob([JSON.stringify(place)], { type: 'application/json' });
  if (navigator.sendBeacon && navigator.sendBeacon(placeURL(slug), blob)) {
    // Queued by the browser; the record goes once it is delivered, which
    // cannot be seen, so only a later answer clears it.
  }
}

// Sends what was kept while the server could not be reached.
async function flushUnsent() {
  const unsent = readUnsent();
  for (const slug of Object.keys(unsent)) {
    const place = unsent[slug];
    if (await sendPlace(slug, place)) {
      const u = readUnsent();
      if (u[slug] && u[slug].updated === place.updated) delete u[slug];
      writeUnsent(u);
    } else {
      return;
    }
  }
}

if (!window.__placesOnline) {
  window.__placesOnline = true;
  window.addEventListener('online', flushUnsent);
}
flushUnsent();

// Opens chapter n of the book in the main area as its links do (a swap that
// pushes the address), through a hidden link inside parent; onMissing runs when
// the server has no such chapter. False when htmx is not there to do it.
function openChapterSwap(parent, slug, n, onMissing) {
  if (!window.htmx) return false;
  const href = '/books/' + encodeURIComponent(slug) + '/chapters/' + n;
  const a = document.createElement('a');
  a.href = href;
  a.hidden = true;
  a.setAttribute('data-hx-get', href);
  a.setAttribute('data-hx-target', '#main-content');
  a.setAttribute('data-hx-swap', 'innerHTML');
  a.setAttribute('data-hx-push-url', 'true');
  a.addEventListener('htmx:responseError', onMissing);
  a.addEventListener('htmx:afterRequest', () => a.remove());
  parent.appendChild(a);
  htmx.process(a);
  a.click();
  return true;
}
