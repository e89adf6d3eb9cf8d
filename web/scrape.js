// The add-a-book page: one field that either searches the stored ranking
// (RANKING, written before this script) or takes a pasted book address. Only
// the hidden field "url" is submitted.
'use strict';

const form = document.getElementById('scrape-form');
const search = document.getElementById('scrape-search');
const urlField = document.getElementById('scrape-url');
const dropdown = document.getElementById('scrape-dropdown');
const wrap = document.getElementById('scrape-search-wrap');
const items = Array.isArray(RANKING) ? RANKING : [];
let rows = [];
let highlight = -1;

function isAddress(s) {
  return /^https?:\/\//i.test(s);
}

function closeList() {
  dropdown.classList.add('hidden');
  dropdown.replaceChildren();
  rows = [];
  highlight = -1;
}

function choose(item) {
  search.value = item.source_url || '';
  urlField.value = item.source_url || '';
  closeList();
}

function badge(text, cls) {
  const s = document.createElement('span');
  s.className = 'shrink-0 rounded px-1.5 py-0.5 text-[10px] font-medium uppercase ' + cls;
  s.textContent = text;
  return s;
}

function row(item) {
  const r = document.createElement('div');
  r.setAttribute('role', 'option');
  r.className = 'flex cursor-pointer items-center gap-3 px-3 py-2 hover:bg-zinc-800';
  if (item.cover) {
    const img = document.createElement('img');
    img.src = item.cover;
    img.alt = '';
    img.loading = 'lazy';
    img.referrerPolicy = 'no-referrer';
    img.className = 'h-14 w-10 shrink-0 rounded bg-zinc-800 object-cover';
    r.appendChild(img);
  } else {
    const ph = document.createElement('div');
    ph.className = 'h-14 w-10 shrink-0 rounded bg-zinc-700';
    r.appendChild(ph);
  }
  const text = document.createElement('div');
  text.className = 'min-w-0 flex-1';
  const title = document.createElement('div');
  title.className = 'suggestion-title truncate text-sm font-medium text-zinc-100';
  title.textContent = item.title || '';
  text.appendChild(title);
  if (item.author) {
    const a = document.createElement('div');
    a.className = 'truncate text-xs text-zinc-400';
    a.textContent = item.author;
    text.appendChild(a);
  }
  if (item.source_url) {
    const u = document.createElement('div');
    u.className = 'truncate text-[11px] text-zinc-400';
    u.textContent = item.source_url;
    text.appendChild(u);
  }
  r.appendChild(text);
  if (item.status) r.appendChild(badge(item.status, 'bg-zinc-800 text-zinc-300'));
  if (item.rank) r.appendChild(badge('#' + item.rank, 'bg-amber-950 text-amber-300'));
  // A press chooses the row without taking the focus from the field.
  r.addEventListener('mousedown', (ev) => {
    ev.preventDefault();
    choose(item);
  });
  return r;
}

function showSuggestions(q) {
  const found = [];
  for (const item of items) {
    const hay = [item.title, item.author, item.status].concat(item.genres || [])
      .filter((v) => v).join(' ').toLowerCase();
    if (hay.includes(q)) found.push(item);
    if (found.length === 10) break;
  }
  if (found.length === 0) {
    closeList();
    return;
  }
  dropdown.replaceChildren();
  rows = found.map((item) => {
    const r = row(item);
    dropdown.appendChild(r);
    return { el: r, item: item };
  });
  highlight = -1;
  dropdown.classList.remove('hidden');
}

function moveHighlight(to) {
  if (rows.length === 0) return;
  if (highlight >= 0) rows[highlight].el.classList.remove('bg-zinc-800');
  highlight = Math.max(0, Math.min(rows.length - 1, to));
  const r = rows[highlight];
  r.el.classList.add('bg-zinc-800');
  r.el.scrollIntoView({ block: 'nearest' });
  search.value = r.item.source_url || '';
  urlField.value = r.item.source_url || '';
}

function copyAddress() {
  const t = search.value.trim();
  if (urlField.value === '' && isAddress(t)) urlField.value = t;
}

// Without an address nothing is sent; the reader is told why instead of
// seeing nothing happen.
function explainMissing() {
  if (urlField.value !== '') return;
  const status = document.getElementById('scrape-status');
  if (!status) return;
  const t = search.value.trim();
  const note = document.createElement('p');
  note.id = 'scrape-hint';
  note.setAttribute('role', 'alert');
  note.className = 'rounded-lg border border-red-800 bg-red-950 px-3 py-2 text-sm text-red-300';
  note.textContent = t === ''
    ? 'Type a title to search the rankings, or paste the address of a book page.'
    : 'No book chosen for \u201c' + t + '\u201d: pick one of the suggestions, or paste the address of its page.';
  status.replaceChildren(note);
}

search.addEventListener('input', () => {
  const t = search.value.trim();
  urlField.value = isAddress(t) ? t : '';
  if (t === '' || isAddress(t) || items.length === 0) {
    closeList();
    return;
  }
  showSuggestions(t.toLowerCase());
});

search.addEventListener('keydown', (ev) => {
  if (ev.key === 'ArrowDown') {
    if (rows.length === 0) return;
    ev.preventDefault();
    moveHighlight(highlight + 1);
  } else if (ev.key === 'ArrowUp') {
    if (rows.length === 0) return;
    ev.preventDefault();
    moveHighlight(highlight - 1);
  } else if (ev.key === 'Enter') {
    if (highlight >= 0 && rows[highlight]) {
      ev.preventDefault();
      choose(rows[highlight].item);
    } else {
      copyAddress();
      explainMissing();
    }
  } else if (ev.key === 'Escape') {
    closeList();
  }
});

form.addEventListener('click', (ev) => {
  if (!ev.target.closest('button[type="submit"]')) return;
  copyAddress();
  explainMissing();
});
form.addEventListener('submit', () => {
  copyAddress();
  explainMissing();
});
form.addEventListener('htmx:confirm', copyAddress);
form.addEventListener('htmx:configRequest', (ev) => {
  copyAddress();
  if (ev.detail && ev.detail.parameters && urlField.value) {
    const p = ev.detail.parameters;
    if (typeof p.set === 'function') p.set('url', urlField.value);
    else p.url = urlField.value;
  }
});

// A press anywhere outside the field and its list closes the list. The
// handler is kept on the window so the next instance of this page can drop it.
if (window.__scrapeOutside) document.removeEventListener('mousedown', window.__scrapeOutside);
window.__scrapeOutside = (ev) => {
  const w = document.getElementById('scrape-search-wrap');
  if (!w) {
    document.removeEventListener('mousedown', window.__scrapeOutside);
    return;
  }
  if (!w.contains(ev.target) && w === wrap) closeList();
};
document.addEventListener('mousedown', window.__scrapeOutside);
