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
