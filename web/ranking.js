// The ranking page: filters the whole stored ranking (ALL_ITEMS, written
// before this script) in the browser, zooms covers, opens source pages, and
// scrapes a listed book on a second click within 3 s. Runs each time the
// page or its fragment is inserted.
'use strict';

// The classes of the server's cards (web/templates/ranking.tpl); cards built
// here must look the same.
const CLS = {
  local: 'ranking-local-card group relative flex flex-col overflow-hidden rounded-xl border ' +
    'border-teal-700/70 bg-teal-950/40 wrap-anywhere transition hover:border-teal-500',
  other: 'ranking-card group relative flex flex-col overflow-hidden rounded-xl border ' +
    'border-zinc-800 bg-zinc-900 wrap-anywhere transition hover:border-zinc-600',
  link: 'flex flex-1 flex-col',
  box: 'relative flex aspect-[2/3] w-full items-center justify-center overflow-hidden ' +
    'bg-gradient-to-br from-zinc-800 to-zinc-900 p-3 text-center text-sm font-semibold ' +
    'text-zinc-400',
  cover: 'ranking-cover absolute inset-0 h-full w-full cursor-zoom-in object-cover',
  rank: 'absolute left-1.5 top-1.5 rounded bg-zinc-950/85 px-1.5 py-0.5 text-xs font-bold ' +
    'text-amber-400',
  sourceText: 'ranking-source absolute right-1.5 top-1.5 flex h-7 items-center rounded bg-zinc-950/85 ' +
    'px-2 text-xs font-medium text-zinc-200 hover:bg-zinc-800',
  sourceIcon: 'ranking-source absolute right-1.5 top-1.5 flex h-7 w-7 items-center ' +
    'justify-center rounded-full bg-zinc-950/85 text-sm text-zinc-200 hover:bg-zinc-800',
  hint: 'scrape-hint absolute inset-x-0 bottom-0 hidden bg-amber-500 px-2 py-1.5 text-center ' +
    'text-xs font-semibold text-zinc-950',
  text: 'flex flex-1 flex-col gap-1 p-3',
  title: 'line-clamp-2 text-sm font-semibold leading-snug text-zinc-100',
  author: 'truncate text-xs text-zinc-400',
  badges: 'mt-auto flex flex-wrap gap-1 pt-1',
  inLibrary: 'rounded bg-teal-900/80 px-1.5 py-0.5 text-[10px] font-semibold uppercase ' +
    'tracking-wide text-teal-200',
  status: 'rounded bg-zinc-800 px-1.5 py-0.5 text-[10px] font-medium uppercase tracking-wide ' +
    'text-zinc-300',
  genre: 'rounded-full border border-zinc-700/80 px-1.5 py-0.5 text-[10px] text-zinc-400',
};
const AMBER = '#f59e0b';
const PENDING_MS = 3000;

// A path segment with every byte outside A-Z a-z 0-9 - . _ ~ percent-encoded,
// as the server writes it.
function escapeSegment(s) {
  let out = '';
  for (const b of new TextEncoder().encode(s)) {
    const c = String.fromCharCode(b);
    out += /[A-Za-z0-9\-._~]/.test(c) ? c : '%' + b.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}

// An address the page may load, checked as the server's templates check
// theirs: one with a colon before its first slash (a scheme, perhaps) must
// begin with http:// or https://, else it becomes "#" (javascript:, data:).
function safeURL(u) {
  const s = String(u);
  const slash = s.indexOf('/');
  if (!(slash < 0 ? s : s.slice(0, slash)).includes(':')) return s;
  return /^https?:\/\//i.test(s) ? s : '#';
}

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

// A card as the server renders it; every value goes in as text or as an
// attribute value, never as markup.
function buildCard(item) {
  const local = item.local === true;
  const title = String(item.title || '');
  const author = String(item.author || '');
  const status = String(item.status || '');
  const genres = Array.isArray(item.genres) ? item.genres.map(String) : [];
  const source = String(item.source_url || '');
  // A local card holds a link to the book and, beside it (a button may not
  // sit inside a link), the source button.
  const c = document.createElement('div');
  let body = c;
  if (local) {
    const path = '/books/' + escapeSegment(String(item.slug || ''));
    body = el('a', CLS.link);
    body.setAttribute('href', path);
    body.setAttribute('data-hx-get', path);
    body.setAttribute('data-hx-target', '#main-content');
    body.setAttribute('data-hx-swap', 'innerHTML');
    body.setAttribute('data-hx-push-url', 'true');
    c.appendChild(body);
  }
  c.setAttribute('data-slug', String(item.slug || ''));
  c.setAttribute('data-filter', title + ' ' + author);
  c.setAttribute('data-status', status);
  c.setAttribute('data-genres', genres.map((g) => g + '|').join(''));
  c.setAttribute('data-local', local ? '1' : '0');
  if (!local && source) c.setAttribute('data-scrape-url', source);
  c.className = local ? CLS.local : CLS.other + (source ? ' cursor-pointer' : '');

  const box = el('div', CLS.box, title);
  if (item.cover) {
    const img = el('img', CLS.cover);
    img.setAttribute('src', safeURL(item.cover));
    img.setAttribute('alt', '');
    img.setAttribute('loading', 'lazy');
    img.setAttribute('referrerpolicy', 'no-referrer');
    img.setAttribute('onerror', 'this.remove()');
    box.appendChild(img);
  }
  if (item.rank) box.appendChild(el('span', CLS.rank, '#' + item.rank));
  if (source) {
    const b = el('button', local ? CLS.sourceText : CLS.sourceIcon, local ? 'Source' : '↗');
    b.setAttribute('type', 'button');
    b.setAttribute('data-source-url', source);
    b.setAttribute('title', 'Open on the source site');
    if (!local) b.setAttribute('aria-label', 'Open on the source site');
    if (local) c.appendChild(b);
    else box.appendChild(b);
    if (!local) box.appendChild(el('span', CLS.hint, 'Click again to scrape'));
  }
  body.appendChild(box);

  const text = el('div', CLS.text);
  text.appendChild(el('h3', CLS.title, title));
  if (author) text.appendChild(el('p', CLS.author, author));
  const badges = el('div', CLS.badges);
  if (local) badges.appendChild(el('span', CLS.inLibrary, 'In library'));
  if (status) badges.appendChild(el('span', CLS.status, status));
  for (const g of genres) badges.appendChild(el('span', CLS.genre, g));
  text.appendChild(badges);
  body.appendChild(text);
  return c;
}

function openSource(url) {
  // Only a web address opens; the window gets neither opener nor referrer.
  if (/^https?:\/\//i.test(url)) window.open(url, '_blank', 'noopener,noreferrer');
}

function setupRanking(grid) {
  const items = Array.isArray(ALL_ITEMS) ? ALL_ITEMS : [];
  const serverHTML = grid.innerHTML;
  const filterInput = document.getElementById('ranking-filter');
  const count = document.getElementById('ranking-filter-count');
  const clearBtn = document.getElementById('ranking-clear-filters');
  const pagination = document.getElementById('ranking-pagination');
  const facets = document.getElementById('ranking-facets');
  const overlay = document.getElementById('cover-zoom-overlay');
  let zoomImg = null;
  const active = { status: new Set(), genre: new Set(), local: new Set() };
  let filterText = '';
  let filtering = false;
  let pending = null;
  let pendingTimer = 0;

  function isFiltering() {
    return filterText.trim() !== '' || active.status.size > 0 || active.genre.size > 0 ||
      active.local.size > 0;
  }

  function matches(item, q) {
    const hay = (String(item.title || '') + ' ' + String(item.author || '')).toLowerCase();
    if (!hay.includes(q)) return false;
    if (active.status.size > 0) {
      const s = String(item.status || '').toLowerCase();
      if (![...active.status].some((v) => v.toLowerCase() === s)) return false;
    }
    if (active.genre.size > 0) {
      const have = (Array.isArray(item.genres) ? item.genres : []).map(
        (g) => String(g).toLowerCase());
      for (const v of active.genre) {
        if (!have.includes(v.toLowerCase())) return false;
      }
    }
    if (active.local.size > 0 && item.local !== true) return false;
    return true;
  }

  function render() {
    cancelPending();
    const now = isFiltering();
    if (now) {
      const q = filterText.trim().toLowerCase();
      const found = items.filter((it) => it && typeof it === 'object' && matches(it, q));
      grid.replaceChildren(...found.map(buildCard));
      if (count) {
        count.textContent = found.length + ' result' + (found.length === 1 ? '' : 's') +
          ' across all pages';
        count.classList.remove('hidden');
      }
      if (clearBtn) clearBtn.classList.remove('hidden');
      if (pagination) pagination.classList.add('hidden');
    } else if (filtering) {
      grid.innerHTML = serverHTML;
      if (count) {
        count.classList.add('hidden');
        count.textContent = '';
      }
      if (clearBtn) clearBtn.classList.add('hidden');
      if (pagination) pagination.classList.remove('hidden');
    }
    const changed = now || filtering;
    filtering = now;
    if (changed && window.htmx) htmx.process(grid);
  }

  function paintFacet(btn, on) {
    btn.style.color = on ? AMBER : '';
    btn.style.borderColor = on ? AMBER : '';
    btn.style.backgroundColor = on ? 'rgba(245,158,11,0.08)' : '';
    btn.setAttribute('aria-pressed', on ? 'true' : 'false');
  }

  if (filterInput) {
    filterInput.addEventListener('input', () => {
      filterText = filterInput.value;
      render();
    });
  }
  if (facets) {
    for (const btn of facets.querySelectorAll('.facet-btn')) {
      btn.addEventListener('click', () => {
        const set = active[btn.dataset.facet];
        if (!set) return;
        const v = btn.dataset.value || '';
        if (set.has(v)) set.delete(v);
        else set.add(v);
        paintFacet(btn, set.has(v));
        render();
      });
    }
  }
  if (clearBtn) {
    clearBtn.addEventListener('click', () => {
      filterText = '';
      if (filterInput) filterInput.value = '';
      for (const set of Object.values(active)) set.clear();
      if (facets) for (const btn of facets.querySelectorAll('.facet-btn')) paintFacet(btn, false);
      render();
    });
  }

  function showCover(src) {
    if (!overlay || !src) return;
    // Made on first use: an image without an address is not allowed in the
    // page, and the address goes once the overlay closes.
    if (!zoomImg) {
      zoomImg = document.createElement('img');
      zoomImg.id = 'cover-zoom-img';
      zoomImg.alt = '';
      zoomImg.referrerPolicy = 'no-referrer';
      zoomImg.className = 'max-h-full max-w-full rounded-lg shadow-2xl';
      overlay.appendChild(zoomImg);
    }
    zoomImg.setAttribute('src', src);
    overlay.classList.remove('hidden');
    overlay.classList.add('flex');
  }
  if (overlay) {
    overlay.addEventListener('click', () => {
      overlay.classList.add('hidden');
      overlay.classList.remove('flex');
      if (zoomImg) zoomImg.removeAttribute('src');
    });
  }

  // Covers and source buttons act before the card sees the click, so
  // neither follows a local card's link nor counts as a scrape click.
  grid.addEventListener('click', (ev) => {
    const src = ev.target.closest('.ranking-source');
    if (src && grid.contains(src)) {
      ev.preventDefault();
      ev.stopPropagation();
      openSource(src.getAttribute('data-source-url') || '');
      return;
    }
    const img = ev.target.closest('.ranking-cover');
    if (img && grid.contains(img)) {
      ev.preventDefault();
      ev.stopPropagation();
      showCover(img.getAttribute('src'));
    }
  }, true);

  function cancelPending() {
    clearTimeout(pendingTimer);
    pendingTimer = 0;
    if (!pending) return;
    pending.style.borderColor = '';
    pending.style.backgroundColor = '';
    const hint = pending.querySelector('.scrape-hint');
    if (hint) hint.classList.add('hidden');
    pending = null;
  }

  function markPending(card) {
    cancelPending();
    pending = card;
    card.style.borderColor = AMBER;
    card.style.backgroundColor = 'rgba(245,158,11,0.05)';
    const hint = card.querySelector('.scrape-hint');
    if (hint) hint.classList.remove('hidden');
    pendingTimer = setTimeout(cancelPending, PENDING_MS);
  }

  function submit(card) {
    const url = card.getAttribute('data-scrape-url');
    cancelPending();
    card.removeAttribute('data-scrape-url');
    card.classList.remove('cursor-pointer');
    card.classList.add('justify-center', 'p-3');
    const pill = el('div', 'flex items-center text-sm px-3 py-2 rounded-lg border ' +
      'text-amber-300 bg-amber-950 border-amber-800');
    pill.setAttribute('data-hx-get', '/ui/scrape/status');
    pill.setAttribute('data-hx-trigger', 'every 1s');
    pill.setAttribute('data-hx-target', 'this');
    pill.setAttribute('data-hx-swap', 'outerHTML');
    pill.append(el('span', 'inline-block w-2 h-2 rounded-full bg-amber-400 animate-pulse mr-2'),
      'Scraping…');
    card.replaceChildren(pill);
    if (window.htmx) htmx.process(pill);
    // The pill reports the job; the answer itself is not needed.
    fetch('/ui/scrape/book', { method: 'POST', body: new URLSearchParams({ url: url }) })
      .catch(() => {});
  }

  // One click handler for the whole document, kept on the window so the
  // next instance of this page replaces it: a click outside the cards, or
  // on a card that cannot be scraped, ends a pending mark.
  if (window.__rankingClick) document.removeEventListener('click', window.__rankingClick);
  window.__rankingClick = (ev) => {
    if (document.getElementById('ranking-grid') !== grid) {
      document.removeEventListener('click', window.__rankingClick);
      window.__rankingClick = null;
      return;
    }
    const card = ev.target.closest ? ev.target.closest('.ranking-card') : null;
    if (card && grid.contains(card) && ev.target.closest('button')) return;
    if (!card || !grid.contains(card) || !card.hasAttribute('data-scrape-url')) {
      cancelPending();
      return;
    }
    if (pending === card) submit(card);
    else markPending(card);
  };
  document.addEventListener('click', window.__rankingClick);
}

const rankingGrid = document.getElementById('ranking-grid');
if (rankingGrid) setupRanking(rankingGrid);
