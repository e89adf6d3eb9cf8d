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

function writeProgress(p) {
  try {
    localStorage.setItem('reading_progress', JSON.stringify(p));
  } catch (e) {
    // Without storage nothing is kept.
  }
}
