// The chapter reader: the place in the chapter, the chapter drawer with its
// "Go to chapter" field, the settings panel, keys and double-tap
// navigation. NEXT_N, PREV_N, SLUG, CHAPTER_N and LAST_N are written before
// this script; the narration player (player.js) may follow it in the same
// instance.
//
// Every insertion of the page starts a new instance of this script while the
// old ones stay in memory, so each instance takes a generation number and its
// handlers do nothing once a newer instance (or any htmx swap) has taken over.
const GEN = (window.__ttsGen || 0) + 1;
window.__ttsGen = GEN;
function stale() {
  return window.__ttsGen !== GEN;
}

if (window.__ttsBeforeSwap) {
  document.body.removeEventListener('htmx:beforeSwap', window.__ttsBeforeSwap);
  window.__ttsBeforeSwap = null;
}

const chapterPanel = document.getElementById('chapter-list-panel');
const chapterItems = document.getElementById('chapter-list-items');
const chapterBtn = document.getElementById('chapter-list-btn');
const settingsPanel = document.getElementById('settings-panel');
const settingsBtn = document.getElementById('settings-btn');
const placeLabel = document.getElementById('reader-place');
const readingBar = document.getElementById('reading-bar');
const textParagraphs = Array.from(document.querySelectorAll('#chapter-article p'));

// ---- The place in the chapter ----
//
// A chapter counts as read once it has been open for 5 seconds or scrolled
// by the reader; before that (a peek, or passing through with Back) the
// saved place stays where it was. Once read, the place follows the scroll.
const READ_AFTER_MS = 5000;
let counted = false;
let startY = 0;

function headerHeight() {
  const h = document.getElementById('reader-header');
  return h ? h.getBoundingClientRect().height : 0;
}

// The first paragraph whose end is below the header.
function paragraphInView() {
  const top = headerHeight() + 4;
  for (let i = 0; i < textParagraphs.length; i++) {
    if (textParagraphs[i].getBoundingClientRect().bottom > top) return i;
  }
  return Math.max(0, textParagraphs.length - 1);
}

function scrolledFraction() {
  const article = document.getElementById('chapter-article');
  if (!article) return 0;
  const r = article.getBoundingClientRect();
  const span = r.height - (window.innerHeight - headerHeight());
  if (span <= 0) return 1;
  return Math.min(1, Math.max(0, (headerHeight() - r.top) / span));
}

function here() {
  return { chapter: CHAPTER_N, paragraph: paragraphInView(), fraction: scrolledFraction(),
    last: LAST_N };
}

function showPlace() {
  const p = here();
  if (readingBar) readingBar.style.transform = 'scaleX(' + p.fraction.toFixed(4) + ')';
  if (placeLabel) placeLabel.textContent = placeText(p);
}

function count() {
  if (stale() || counted) return;
  counted = true;
  savePlace(SLUG, here());
}

// Back where the reader left this chapter, when it is the one saved: at
// the paragraph this browser kept; the server's place (from any device)
// follows once it answers.
function restorePlace() {
  const saved = readPlace(SLUG);
  const local = saved && saved.chapter === CHAPTER_N && saved.paragraph > 0;
  if (local) {
    const p = textParagraphs[Math.min(saved.paragraph, textParagraphs.length - 1)];
    if (p) {
      const y = p.getBoundingClientRect().top + window.scrollY - headerHeight() - 8;
      window.scrollTo(0, Math.max(0, y));
    }
  }
  // Another device may have read on since (and the page may have been kept
  // from before): the server's place wins when it is newer, unless the
  // reader has moved meanwhile.
  fetch(placeURL(SLUG), { headers: { Accept: 'application/json' } })
    .then((r) => (r.ok ? r.json() : null))
    .then((p) => {
      if (stale() || !p || p.chapter !== CHAPTER_N || !(p.position >= 0)) return;
      if (local && !(Number(p.updated) > saved.at)) return;
      if (Math.abs(window.scrollY - startY) > 40) return;
      scrollToShare(p.position);
      startY = window.scrollY;
    })
    .catch(() => {});
}

function scrollToShare(share) {
  const article = document.getElementById('chapter-article');
  if (!article) return;
  const r = article.getBoundingClientRect();
  const span = r.height - (window.innerHeight - headerHeight());
  if (span <= 0) return;
  window.scrollTo(0, Math.max(0, r.top + window.scrollY - headerHeight() + share * span));
}

// After the swap has put the view at the top (or history at its own place).
let settledIn = false;
setTimeout(() => {
  if (stale()) return;
  restorePlace();
  startY = window.scrollY;
  settledIn = true;
  showPlace();
}, 0);
setTimeout(count, READ_AFTER_MS);

let placeFrame = 0;
if (window.__readerScroll) window.removeEventListener('scroll', window.__readerScroll);
window.__readerScroll = function onScroll() {
  if (stale()) {
    window.removeEventListener('scroll', onScroll);
    return;
  }
  if (placeFrame) return;
  placeFrame = requestAnimationFrame(() => {
    placeFrame = 0;
    if (stale() || !settledIn) return;
    showPlace();
    // A scroll of the reader's own, not the page settling where it opened.
    if (!counted && Math.abs(window.scrollY - startY) > 40) count();
    else if (counted) savePlace(SLUG, here());
  });
};
window.addEventListener('scroll', window.__readerScroll, { passive: true });

// A chapter read is handed to the server as the page goes away.
if (window.__placeLeave) {
  window.removeEventListener('pagehide', window.__placeLeave);
  document.removeEventListener('visibilitychange', window.__placeLeave);
}
window.__placeLeave = function onLeave(ev) {
  if (stale() || !document.getElementById('chapter-article')) return;
  // A scroll not yet seen by the frame loop counts as well; the beacon
  // below carries it to the server.
  if (!counted && settledIn && Math.abs(window.scrollY - startY) > 40) {
    counted = true;
    savePlace(SLUG, here(), false);
  }
  if (!counted) return;
  if (document.visibilityState === 'hidden' || ev.type === 'pagehide') {
    // Dated when it was taken, so a page left open elsewhere never passes
    // its old place for newer than another device's.
    const kept = readPlace(SLUG);
    const at = kept && kept.chapter === CHAPTER_N ? kept.at : 0;
    beaconPlace(SLUG, CHAPTER_N, scrolledFraction(), at);
  }
};
window.addEventListener('pagehide', window.__placeLeave);
document.addEventListener('visibilitychange', window.__placeLeave);

// ---- Drawer and settings ----

function chapterArrow() {
  return chapterBtn ? chapterBtn.querySelector('span:last-child') : null;
}

function isOpen(el) {
  return el && !el.classList.contains('hidden');
}

function closeSettings() {
  if (!settingsPanel) return;
  settingsPanel.classList.add('hidden');
  if (settingsBtn) settingsBtn.setAttribute('aria-expanded', 'false');
}

window.closeChapterList = function () {
  if (stale()) return;
  if (chapterPanel) chapterPanel.classList.add('hidden');
  if (chapterBtn) chapterBtn.setAttribute('aria-expanded', 'false');
  const arrow = chapterArrow();
  if (arrow) arrow.textContent = '▼';
};

function fillDrawer() {
  const entries = document.getElementById('chapter-list-entries');
  if (!entries || !chapterItems) return;
  chapterItems.replaceChildren(entries.content);
  if (window.htmx) htmx.process(chapterItems);
}

// The whole chapter list, fetched from the drawer address when the drawer
// first opens and kept here for the next chapters of the same book (the
// browser's cache keeps it across page loads and revalidates it).
window.__drawerLists = window.__drawerLists || {};
const drawerURL = chapterPanel ? chapterPanel.dataset.drawer : '';

// Marks this chapter's entry and scrolls it to the middle of the drawer.
function markAndCentre() {
  let cur = chapterItems.querySelector('[data-current="1"]');
  if (!cur) {
    cur = chapterItems.querySelector('a[data-n="' + CHAPTER_N + '"]');
    if (cur) {
      cur.dataset.current = '1';
      cur.setAttribute('aria-selected', 'true');
      cur.classList.add('cur');
      const now = document.createElement('span');
      now.className = 'now';
      now.textContent = '\u25b6 now';
      cur.appendChild(now);
    }
  }
  if (cur) {
    chapterItems.scrollTop = cur.offsetTop - (chapterItems.clientHeight - cur.offsetHeight) / 2;
  }
}

function showList(html) {
  const tpl = document.createElement('template');
  tpl.innerHTML = html;
  chapterItems.replaceChildren(tpl.content);
  if (window.htmx) htmx.process(chapterItems);
  markAndCentre();
  chapterItems.dataset.full = '1';
}

// Shows the kept list at once, then asks the server, which answers 304
// while the list has not changed; a changed list replaces the kept one.
function loadFullList() {
  if (!drawerURL || chapterItems.dataset.full) return;
  const kept = window.__drawerLists[drawerURL];
  if (kept) showList(kept);
  fetch(drawerURL, { credentials: 'same-origin' })
    .then((r) => (r.ok ? r.text() : Promise.reject(new Error('drawer: ' + r.status))))
    .then((html) => {
      if (html === window.__drawerLists[drawerURL] && chapterItems.dataset.full) return;
      window.__drawerLists[drawerURL] = html;
      if (!stale()) {
        const top = chapterItems.scrollTop;
        showList(html);
        if (kept) chapterItems.scrollTop = top;
      }
    })
    .catch(() => {
      // The neighbours (or the kept list) stay; the next opening tries again.
    });
}

window.toggleChapterList = function () {
  if (stale() || !chapterPanel) return;
  closeSettings();
  if (isOpen(chapterPanel)) {
    window.closeChapterList();
    return;
  }
  fillDrawer();
  chapterPanel.classList.remove('hidden');
  if (chapterBtn) chapterBtn.setAttribute('aria-expanded', 'true');
  const arrow = chapterArrow();
  if (arrow) arrow.textContent = '▲';
  markAndCentre();
  loadFullList();
};

window.jumpFromDrawer = function (form) {
  if (stale()) return false;
  const note = document.getElementById('chapter-jump-note');
  const raw = form.elements.n.value;
  const n = parseInt(raw, 10);
  const missing = () => {
    if (!note || stale()) return;
    note.textContent = 'There is no chapter ' + raw + ' in this book.';
    note.classList.remove('hidden');
  };
  if (!Number.isInteger(n) || n < 1) {
    missing();
    return false;
  }
  if (note) note.classList.add('hidden');
  const entry = chapterItems ? chapterItems.querySelector('a[data-n="' + n + '"]') : null;
  if (entry) {
    entry.click();
    return false;
  }
  // Not among the entries here (the whole list may not have come yet): the
  // server says whether the chapter exists.
  if (chapterItems && chapterItems.dataset.full) {
    missing();
    return false;
  }
  if (openChapterSwap(form, SLUG, n, missing)) window.closeChapterList();
  return false;
};

window.toggleSettings = function () {
  if (stale() || !settingsPanel) return;
  window.closeChapterList();
  const open = settingsPanel.classList.toggle('hidden') === false;
  if (settingsBtn) settingsBtn.setAttribute('aria-expanded', open ? 'true' : 'false');
};

// The text settings: each control writes its field and the page follows.
function wireSettings() {
  const rs = window.readerSettings;
  if (!rs) return;
  const s = rs.read();
  const theme = document.getElementById('reader-theme');
  const font = document.getElementById('reader-font');
  const leading = document.getElementById('reader-leading');
  const width = document.getElementById('reader-width');
  const sizeLabel = document.getElementById('text-size-label');
  const smaller = document.getElementById('text-smaller');
  const larger = document.getElementById('text-larger');
  const base = rs.SIZES[3];
  function showSize(i) {
    if (sizeLabel) sizeLabel.textContent = Math.round((rs.SIZES[i] / base) * 100) + '%';
    if (smaller) smaller.disabled = i <= 0;
    if (larger) larger.disabled = i >= rs.SIZES.length - 1;
  }
  if (theme) {
    theme.value = s.theme || '';
    theme.addEventListener('change', () => rs.write({ theme: theme.value || null }));
  }
  if (font) {
    font.value = s.font;
    font.addEventListener('change', () => rs.write({ font: font.value }));
  }
  if (leading) {
    leading.value = String(s.leading);
    leading.addEventListener('change', () => rs.write({ leading: Number(leading.value) }));
  }
  if (width) {
    width.value = s.width;
    width.addEventListener('change', () => rs.write({ width: width.value }));
  }
  showSize(s.size);
  const step = (d) => {
    const i = Math.min(rs.SIZES.length - 1, Math.max(0, rs.read().size + d));
    rs.write({ size: i });
    showSize(i);
    showPlace();
  };
  if (smaller) smaller.addEventListener('click', () => step(-1));
  if (larger) larger.addEventListener('click', () => step(1));
}
wireSettings();

if (window.__ttsClickOutside) document.removeEventListener('click', window.__ttsClickOutside);
window.__ttsClickOutside = function onClickOutside(ev) {
  if (stale()) {
    document.removeEventListener('click', onClickOutside);
    return;
  }
  const t = ev.target;
  if (isOpen(settingsPanel) && !settingsPanel.contains(t) && !(settingsBtn && settingsBtn.contains(t))) {
    closeSettings();
  }
  if (isOpen(chapterPanel) && !chapterPanel.contains(t) && !(chapterBtn && chapterBtn.contains(t))) {
    window.closeChapterList();
  }
};
document.addEventListener('click', window.__ttsClickOutside);

// ---- Keys: ← and → for the neighbours, Esc closes what is open ----

function follow(selector) {
  const a = document.querySelector(selector);
  if (a) a.click();
}

if (window.__readerKeys) document.removeEventListener('keydown', window.__readerKeys);
window.__readerKeys = function onKey(ev) {
  if (stale()) {
    document.removeEventListener('keydown', onKey);
    return;
  }
  if (ev.key === 'Escape') {
    const open = isOpen(chapterPanel) || isOpen(settingsPanel);
    window.closeChapterList();
    closeSettings();
    if (open && chapterBtn) chapterBtn.focus({ preventScroll: true });
    return;
  }
  if (ev.altKey || ev.ctrlKey || ev.metaKey || ev.shiftKey || ev.defaultPrevented) return;
  const t = ev.target;
  if (t && (t.isContentEditable || /^(INPUT|SELECT|TEXTAREA)$/.test(t.tagName))) return;
  if (ev.key === 'ArrowLeft' && PREV_N) {
    ev.preventDefault();
    follow('#mini-player a[title="Previous chapter"]');
  } else if (ev.key === 'ArrowRight' && NEXT_N) {
    ev.preventDefault();
    follow('#mini-player a[title="Next chapter"]');
  }
};
document.addEventListener('keydown', window.__readerKeys);

// ---- Double tap: right half goes on, left half goes back ----

const TAP_TAGS = new Set(['A', 'BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'LABEL']);
let lastTap = { time: 0, side: '' };
if (window.__ttsDoubleTap) document.removeEventListener('touchend', window.__ttsDoubleTap);
window.__ttsDoubleTap = function onDoubleTap(ev) {
  if (stale()) {
    document.removeEventListener('touchend', onDoubleTap);
    return;
  }
  for (let el = ev.target; el && el !== document.body; el = el.parentElement) {
    if (TAP_TAGS.has(el.tagName)) return;
  }
  const touch = ev.changedTouches && ev.changedTouches[0];
  if (!touch) return;
  const side = touch.clientX < window.innerWidth / 2 ? 'left' : 'right';
  const now = Date.now();
  if (now - lastTap.time < 300 && lastTap.side === side) {
    lastTap = { time: 0, side: '' };
    if (side === 'right' && NEXT_N) {
      window.location.href = '/books/' + encodeURIComponent(SLUG) + '/chapters/' + NEXT_N;
    } else if (side === 'left' && PREV_N) {
      window.location.href = '/books/' + encodeURIComponent(SLUG) + '/chapters/' + PREV_N;
    }
    return;
  }
  lastTap = { time: now, side: side };
};
document.addEventListener('touchend', window.__ttsDoubleTap, { passive: true });
