// The chapter reader: the reading place (kept on the server, restored on
// open, saved every few seconds while scrolling and when the page goes away),
// the chapter drawer, the settings panel and double-tap navigation. NEXT_N,
// PREV_N, SLUG and CHAPTER_N are written before this script; the narration
// player (player.js) follows it in the same instance.
//
// Every insertion of the page starts a new instance of this script while the
// old ones stay in memory, so each instance takes a generation number and its
// handlers do nothing once a newer instance (or any htmx swap) has taken over.

const GEN = (window.__ttsGen || 0) + 1;
window.__ttsGen = GEN;
function stale() {
  return window.__ttsGen !== GEN;
}

// How far into the chapter the reader is: 0 at its start, 1 at its end.
function chapterPosition() {
  const article = document.getElementById('chapter-article');
  if (!article) return 0;
  const top = article.getBoundingClientRect().top + window.scrollY;
  const span = article.offsetHeight - window.innerHeight;
  if (span <= 0) return 0;
  return Math.min(1, Math.max(0, (window.scrollY - top) / span));
}

function scrollToPosition(pos) {
  const article = document.getElementById('chapter-article');
  if (!article || !(pos > 0)) return;
  const top = article.getBoundingClientRect().top + window.scrollY;
  window.scrollTo(0, top + pos * Math.max(0, article.offsetHeight - window.innerHeight));
}

// Reading goes on where any device left this chapter; the page itself is
// the same for everyone, so the place is asked for. Only then is the place
// saved, or opening would move it back to the chapter's start.
fetch(placeURL(SLUG)).then((r) => (r.ok ? r.json() : null)).catch(() => null).then((kept) => {
  if (stale()) return;
  if (kept && kept.chapter === CHAPTER_N && window.scrollY < 10) scrollToPosition(kept.position);
  savePlaceIfMoved();
});

// A page left open does not claim the place again when it goes away or is
// scrolled back to where it was: only a move of its own counts, so another
// device's later place is not stepped back.
let lastSaved = null;
function savePlaceIfMoved(leaving) {
  const pos = chapterPosition();
  if (lastSaved !== null && Math.abs(pos - lastSaved) < 0.005) return;
  lastSaved = pos;
  if (leaving) beaconPlace(SLUG, CHAPTER_N, pos);
  else savePlace(SLUG, CHAPTER_N, pos);
}

const PLACE_EVERY_MS = 5000;
let placeTimer = null;
if (window.__placeScroll) window.removeEventListener('scroll', window.__placeScroll);
window.__placeScroll = function onScroll() {
  if (window.__ttsGen !== GEN) {
    window.removeEventListener('scroll', onScroll);
    return;
  }
  if (placeTimer) return;
  placeTimer = setTimeout(() => {
    placeTimer = null;
    if (window.__ttsGen === GEN) savePlaceIfMoved(false);
  }, PLACE_EVERY_MS);
};
window.addEventListener('scroll', window.__placeScroll, { passive: true });
if (window.__placeLeave) {
  window.removeEventListener('pagehide', window.__placeLeave);
  document.removeEventListener('visibilitychange', window.__placeLeave);
}
window.__placeLeave = function onLeave(ev) {
  if (window.__ttsGen !== GEN || !document.getElementById('chapter-article')) return;
  if (document.visibilityState === 'hidden' || ev.type === 'pagehide') {
    savePlaceIfMoved(true);
  }
};
window.addEventListener('pagehide', window.__placeLeave);
document.addEventListener('visibilitychange', window.__placeLeave);

if (window.__ttsBeforeSwap) {
  document.body.removeEventListener('htmx:beforeSwap', window.__ttsBeforeSwap);
  window.__ttsBeforeSwap = null;
}

const chapterPanel = document.getElementById('chapter-list-panel');
const chapterBtn = document.getElementById('chapter-list-btn');
const settingsPanel = document.getElementById('settings-panel');
const settingsBtn = document.getElementById('settings-btn');

function chapterArrow() {
  return chapterBtn ? chapterBtn.querySelector('span:last-child') : null;
}

function isOpen(el) {
  return el && !el.classList.contains('hidden');
}

function closeSettings() {
  if (settingsPanel) settingsPanel.classList.add('hidden');
}

window.closeChapterList = function () {
  if (stale()) return;
  if (chapterPanel) chapterPanel.classList.add('hidden');
  const arrow = chapterArrow();
  if (arrow) arrow.textContent = '▼';
};

// The whole chapter list, fetched from the drawer address when the drawer
// first opens and kept here for the next chapters of the same book (the
// browser's cache keeps it across page loads and revalidates it).
window.__drawerLists = window.__drawerLists || {};
const drawerURL = chapterPanel ? chapterPanel.dataset.drawer : '';

// Marks this chapter's entry and scrolls it to the middle of the drawer.
function markAndCentre() {
  let cur = chapterPanel.querySelector('[data-current="1"]');
  if (!cur) {
    cur = chapterPanel.querySelector('a[data-n="' + CHAPTER_N + '"]');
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
    chapterPanel.scrollTop = cur.offsetTop - (chapterPanel.clientHeight - cur.offsetHeight) / 2;
  }
}

function showList(html) {
  const tpl = document.createElement('template');
  tpl.innerHTML = html;
  chapterPanel.replaceChildren(tpl.content);
  if (window.htmx) htmx.process(chapterPanel);
  markAndCentre();
  chapterPanel.dataset.full = '1';
}

// Shows the kept list at once, then asks the server, which answers 304
// while the list has not changed; a changed list replaces the kept one.
function loadFullList() {
  if (!drawerURL || chapterPanel.dataset.full) return;
  const kept = window.__drawerLists[drawerURL];
  if (kept) showList(kept);
  fetch(drawerURL, { credentials: 'same-origin' })
    .then((r) => (r.ok ? r.text() : Promise.reject(new Error('drawer: ' + r.status))))
    .then((html) => {
      if (html === window.__drawerLists[drawerURL] && chapterPanel.dataset.full) return;
      window.__drawerLists[drawerURL] = html;
      if (!stale()) {
        const top = chapterPanel.scrollTop;
        showList(html);
        if (kept) chapterPanel.scrollTop = top;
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
  const entries = document.getElementById('chapter-list-entries');
  if (entries) {
    chapterPanel.replaceChildren(entries.content);
    if (window.htmx) htmx.process(chapterPanel);
  }
  chapterPanel.classList.remove('hidden');
  const arrow = chapterArrow();
  if (arrow) arrow.textContent = '▲';
  markAndCentre();
  loadFullList();
};

window.toggleSettings = function () {
  if (stale() || !settingsPanel) return;
  window.closeChapterList();
  settingsPanel.classList.toggle('hidden');
};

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
