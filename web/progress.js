// The reader's saved progress, kept in local storage under
// "reading_progress": a book's slug to the number of the chapter last opened.
// Shared by the page scripts that read it; placed before them.
'use strict';

// An unreadable or missing record counts as empty.
function readProgress() {
  try {
    const v = JSON.parse(localStorage.getItem('reading_progress') || '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch (e) {
    return {};
  }
}

// When each book was last read: "reading_times", a slug to milliseconds
// since the epoch, set for the books whose place writeProgress changes.
function readReadTimes() {
  try {
    const v = JSON.parse(localStorage.getItem('reading_times') || '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch (e) {
    return {};
  }
}

function writeProgress(p) {
  try {
    const before = readProgress();
    const times = readReadTimes();
    const now = Date.now();
    for (const slug of Object.keys(p)) {
      if (before[slug] !== p[slug]) times[slug] = now;
    }
    for (const slug of Object.keys(times)) {
      if (!(slug in p)) delete times[slug];
    }
    localStorage.setItem('reading_progress', JSON.stringify(p));
    localStorage.setItem('reading_times', JSON.stringify(times));
  } catch (e) {
    // Without storage nothing is kept.
  }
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

// Saves the place of a book: locally at once, on the server when it answers.
async function savePlace(slug, chapter, position) {
  const p = readProgress();
  p[slug] = chapter;
  writeProgress(p);
  const place = { chapter: chapter, position: Math.min(1, Math.max(0, position || 0)),
    updated: Date.now(), device: deviceName() };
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
function beaconPlace(slug, chapter, position) {
  const place = { chapter: chapter, position: Math.min(1, Math.max(0, position || 0)),
    updated: Date.now(), device: deviceName() };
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
