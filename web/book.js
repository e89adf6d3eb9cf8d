// The book page: the cover and summary overlays, and the marks of the chapter
// last opened in the reader (resume bar, latest bar, the row's dot). SLUG is
// written before this script.
function show(el, display) {
  if (!el) return;
  el.classList.remove('hidden');
  if (display) el.classList.add(display);
}

function hide(el, display) {
  if (!el) return;
  el.classList.add('hidden');
  if (display) el.classList.remove(display);
}

// Paragraphs of a summary: at line feeds; failing that, at runs of two or
// more blanks after a sentence end; failing that, the whole text.
function summaryParagraphs(text) {
  let parts = text.split(/\n+/).filter((p) => p.trim() !== '');
  if (parts.length <= 1) {
    parts = text.split(/(?<=[.!?][\u201D\u2019"']?)\s{2,}/).filter((p) => p.trim() !== '');
  }
  if (parts.length <= 1) parts = [text];
  return parts.map((p) => p.trim());
}

window.openSummary = function (el) {
  const box = document.getElementById('summary-zoom-text');
  const overlay = document.getElementById('summary-zoom-overlay');
  if (!box || !overlay) return;
  box.replaceChildren();
  for (const p of summaryParagraphs(el.getAttribute('data-full') || '')) {
    const para = document.createElement('p');
    para.textContent = p;
    box.appendChild(para);
  }
  show(overlay, 'flex');
};

window.closeSummary = function () {
  hide(document.getElementById('summary-zoom-overlay'), 'flex');
};

window.openCover = function (img) {
  const overlay = document.getElementById('cover-zoom-overlay');
  if (!overlay) return;
  // The zoomed image is made on first use: an image without an address is
  // not allowed in the page.
  let zoom = document.getElementById('cover-zoom-img');
  if (!zoom) {
    zoom = document.createElement('img');
    zoom.id = 'cover-zoom-img';
    zoom.alt = '';
    zoom.className = 'max-h-full max-w-full rounded-lg shadow-2xl';
    overlay.appendChild(zoom);
  }
  zoom.src = img.src;
  show(overlay, 'flex');
};

window.applyProgress = function (slug) {
  // The server's place, when the page came with one, wins over this browser's.
  const bar = document.getElementById('resume-bar');
  const kept = bar ? Number(bar.getAttribute('data-server-chapter')) || 0 : 0;
  if (kept) {
    const p = readProgress();
    p[slug] = kept;
    writeProgress(p);
  }
  const place = readPlace(slug);
  const entry = place ? place.chapter : 0;
  const latest = document.getElementById('latest-bar');
  if (entry) hide(latest);
  else show(latest);
  const start = document.getElementById('start-bar');
  if (entry) hide(start);
  else show(start);
  if (!entry) return;
  for (const row of document.querySelectorAll('.chapter-row')) {
    const mark = parseInt(row.getAttribute('data-chapter'), 10) === entry;
    const dot = row.querySelector('.progress-dot');
    if (dot) dot.classList.toggle('hidden', !mark);
    row.classList.toggle('bg-amber-500/10', mark);
  }
  const link = document.getElementById('resume-link');
  const num = document.getElementById('resume-chapter-num');
  if (link) {
    const href = '/books/' + encodeURIComponent(slug) + '/chapters/' + entry;
    link.setAttribute('href', href);
    link.setAttribute('data-hx-get', href);
    if (window.htmx) htmx.process(link);
  }
  if (num) num.textContent = String(entry);
  const where = document.getElementById('resume-place');
  if (where) where.textContent = place.last ? '(' + placeText(place) + ')' : '';
  show(document.getElementById('resume-bar'));
};

// A full load without a page in its address opens the list on the page that
// holds the chapter to resume.
function openResumePage(slug) {
  const place = readPlace(slug);
  if (!place || !window.htmx || new URLSearchParams(location.search).has('page')) return;
  const rows = Array.from(document.querySelectorAll('.chapter-row'));
  if (rows.some((r) => Number(r.dataset.chapter) === place.chapter)) return;
  if (!document.getElementById('chapter-pagination')) return;
  htmx.ajax('GET', '/books/' + encodeURIComponent(slug) + '/chapters-page?chapter=' + place.chapter,
    { target: '#chapter-list', swap: 'innerHTML' });
}

// "Go to chapter": the chapter as the interface's links open it; a number
// the book does not have is said so.
window.jumpFromBook = function (form) {
  const note = document.getElementById('book-jump-note');
  const raw = form.elements.n.value;
  const n = parseInt(raw, 10);
  const missing = () => {
    if (!note) return;
    note.textContent = 'There is no chapter ' + raw + ' in this book.';
    show(note);
  };
  if (!Number.isInteger(n) || n < 1) {
    missing();
    return false;
  }
  hide(note);
  if (!openChapterSwap(form, SLUG, n, missing)) {
    window.location.href = '/books/' + encodeURIComponent(SLUG) + '/chapters/' + n;
  }
  return false;
};

document.addEventListener('keydown', function onKey(ev) {
  if (!document.getElementById('summary-zoom-overlay')) {
    document.removeEventListener('keydown', onKey);
    return;
  }
  if (ev.key === 'Escape') {
    window.closeSummary();
    hide(document.getElementById('cover-zoom-overlay'), 'flex');
  }
});

window.applyProgress(SLUG);
openResumePage(SLUG);
