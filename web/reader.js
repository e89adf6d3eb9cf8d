// The chapter reader: reading progress, the chapter drawer, the settings
// panel and double-tap navigation. NEXT_N, PREV_N, SLUG and CHAPTER_N are
// written before this script; the narration player (player.js) follows it in
// the same instance.
//
// Every insertion of the page starts a new instance of this script while the
// old ones stay in memory, so each instance takes a generation number and its
// handlers do nothing once a newer instance (or any htmx swap) has taken over.
{
  const p = readProgress();
  p[SLUG] = CHAPTER_N;
  writeProgress(p);
}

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
  const cur = chapterPanel.querySelector('[data-current="1"]');
  if (cur) {
    chapterPanel.scrollTop = cur.offsetTop - (chapterPanel.clientHeight - cur.offsetHeight) / 2;
  }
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
