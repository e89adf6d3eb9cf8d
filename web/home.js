// The home page: the "Continue reading" row built from the reader's saved
// progress (this browser's, joined by the server's places from every
// device), and the filter over the book cards. Runs each time the page or
// its fragment is inserted.
const booksGrid = document.getElementById('books-grid');
const section = document.getElementById('continue-reading-section');
const grid = document.getElementById('continue-reading-grid');

function buildContinueReading() {
  if (!booksGrid || !section || !grid) return;
  const progress = readProgress();
  grid.replaceChildren();
  let added = 0;
  for (const slug of Object.keys(progress)) {
    const card = Array.from(booksGrid.querySelectorAll('a[data-slug]')).find(
      (a) => a.dataset.slug === slug);
    if (!card) continue;
    const place = readPlace(slug);
    // The card opens the chapter itself, where the reader left it; a book
    // without a chapter opens its page.
    const href = place ? '/books/' + encodeURIComponent(slug) + '/chapters/' + place.chapter :
      card.getAttribute('href');
    const link = document.createElement('a');
    for (const name of ['data-hx-target', 'data-hx-swap', 'data-hx-push-url', 'data-slug', 'class']) {
      const v = card.getAttribute(name);
      if (v !== null) link.setAttribute(name, v);
    }
    link.setAttribute('href', href);
    link.setAttribute('data-hx-get', href);
    link.innerHTML = card.innerHTML;
    if (place) {
      const text = link.querySelector('.card-text') || link;
      for (const old of text.querySelectorAll('.chapter-progress-line')) old.remove();
      const line = document.createElement('p');
      line.className = 'chapter-progress-line';
      line.textContent = placeText(place);
      const after = text.querySelector('p') || text.querySelector('h3');
      if (after) after.after(line);
      else text.prepend(line);
    }
    // The remove button sits beside the link, not in it.
    const item = document.createElement('div');
    item.className = 'continue-item group relative';
    item.append(link, dismissButton(item, slug));
    grid.appendChild(item);
    if (window.htmx) htmx.process(link);
    added++;
  }
  section.classList.toggle('hidden', added === 0);
}

function dismissButton(item, slug) {
  const b = document.createElement('button');
  b.type = 'button';
  b.title = 'Remove from continue reading';
  b.setAttribute('aria-label', 'Remove from continue reading');
  b.textContent = '✕';
  b.className = 'absolute right-1 top-1 z-10 flex h-11 w-11 items-center justify-center ' +
    'rounded-full bg-zinc-950/80 text-sm text-zinc-200 opacity-0 shadow transition ' +
    'hover:bg-red-600 hover:text-white focus:opacity-100 group-hover:opacity-100 ' +
    '[@media(hover:none)]:opacity-100';
  b.addEventListener('click', (ev) => {
    ev.preventDefault();
    ev.stopPropagation();
    forgetPlace(slug);
    item.style.transition = 'transform 0.25s ease, opacity 0.25s ease';
    item.style.transform = 'translateX(-60px)';
    item.style.opacity = '0';
    setTimeout(() => {
      item.remove();
      if (!grid.querySelector('a[data-slug]')) section.classList.add('hidden');
    }, 260);
  });
  return b;
}

function applyFilter() {
  const input = document.getElementById('filter-input');
  const count = document.getElementById('filter-count');
  if (!input || !booksGrid) return;
  const q = input.value.trim().toLowerCase();
  let shown = 0;
  for (const card of booksGrid.querySelectorAll('a[data-slug]')) {
    const match = q === '' || (card.dataset.filter || '').toLowerCase().includes(q);
    card.classList.toggle('hidden', !match);
    if (match) shown++;
  }
  if (!count) return;
  if (q === '') {
    count.classList.add('hidden');
    count.textContent = '';
  } else {
    count.textContent = shown + ' result' + (shown === 1 ? '' : 's');
    count.classList.remove('hidden');
  }
}

// The order of the book cards: by title (as the server sends them), by
// last update (newest first) or by last read (most recent first, unread
// books after them by title). The choice is kept in local storage.
function applySort(order) {
  if (!booksGrid) return;
  const cards = Array.from(booksGrid.querySelectorAll('a[data-slug]'));
  cards.forEach((c, i) => { if (c.dataset.titleOrder === undefined) c.dataset.titleOrder = i; });
  const times = order === 'read' ? readTimes() : {};
  const key = (c) => {
    if (order === 'updated') return Number(c.dataset.updated) || 0;
    if (order === 'read') return Number(times[c.dataset.slug]) || 0;
    return 0;
  };
  cards.sort((a, b) => (key(b) - key(a)) || (a.dataset.titleOrder - b.dataset.titleOrder));
  for (const c of cards) booksGrid.appendChild(c);
}

// The places the server keeps (shared by every device), by slug; empty
// until they arrive or when they cannot be had.
let serverPlaces = {};

// When each book was last read: the server's place, else this browser's.
function readTimes() {
  const times = readReadTimes();
  for (const [slug, p] of Object.entries(serverPlaces)) {
    const t = Number(p && p.updated) || 0;
    if (t > (Number(times[slug]) || 0)) times[slug] = t;
  }
  return times;
}

// "N new" on the cards of books with chapters past the reader's place (the
// chapters on disk count from 1, so those past chapter c are the downloaded
// ones beyond c).
function markNew() {
  if (!booksGrid) return;
  for (const card of booksGrid.querySelectorAll('a[data-slug]')) {
    for (const old of card.querySelectorAll('.bk-new')) old.remove();
    const p = serverPlaces[card.dataset.slug];
    const chapter = Number(p && p.chapter) || 0;
    if (!chapter) continue;
    const n = (Number(card.dataset.downloaded) || 0) - chapter;
    const badges = card.querySelector('.bk-badges');
    if (n <= 0 || !badges) continue;
    const badge = document.createElement('span');
    badge.className = 'bk-new';
    badge.textContent = n + ' new';
    badges.prepend(badge);
  }
}

async function loadPlaces() {
  try {
    const r = await fetch('/api/progress', { headers: { Accept: 'application/json' } });
    if (!r.ok) return;
    const v = await r.json();
    if (v && typeof v === 'object' && !Array.isArray(v)) serverPlaces = v;
  } catch (e) {
    return;
  }
  markNew();
  const select = document.getElementById('sort-select');
  if (select && select.value === 'read') applySort('read');
}

function sortChoice() {
  try {
    const v = localStorage.getItem('home_sort');
    return v === 'updated' || v === 'read' ? v : 'title';
  } catch (e) {
    return 'title';
  }
}

buildContinueReading();
// The server's places, from every device, join this browser's own; without
// an answer the row stays as this browser knows it.
fetch('/api/progress').then((r) => (r.ok ? r.json() : null)).then((all) => {
  if (!all || typeof all !== 'object' || !document.body.contains(section)) return;
  const p = readProgress();
  let changed = false;
  for (const slug of Object.keys(all)) {
    const chapter = all[slug] && all[slug].chapter;
    if (chapter && p[slug] !== chapter) {
      p[slug] = chapter;
      changed = true;
    }
  }
  if (changed) {
    writeProgress(p);
    buildContinueReading();
  }
}).catch(() => {});
const filterInput = document.getElementById('filter-input');
if (filterInput) filterInput.addEventListener('input', applyFilter);
const sortSelect = document.getElementById('sort-select');
if (sortSelect) {
  sortSelect.value = sortChoice();
  applySort(sortSelect.value);
  sortSelect.addEventListener('change', () => {
    try {
      localStorage.setItem('home_sort', sortSelect.value);
    } catch (e) {
      // Without storage the order lasts for this page only.
    }
    applySort(sortSelect.value);
  });
}
loadPlaces();
