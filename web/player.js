// The narration player at the bottom of the reader page. It runs in the
// reader's instance (after reader.js) and uses its constants and its stale()
// test: the server narrates the chapter on request (POST /ui/audio/...), the
// audio element plays the address it answers with, the paragraph being read
// is highlighted in proportion to time, the next chapter's narration is asked
// for ahead of time, and the player can go on to the next chapter by itself.

const NBSP = '\u00a0';
// What the player says of its own state and of the next chapter's audio.
const STATE_WORDS = {
  idle: 'Ready to listen',
  generating: 'Preparing the audio…',
  ready: 'Ready',
  playing: 'Playing',
  paused: 'Paused',
  error: 'Could not play',
};
const NEXT_WORDS = {
  idle: 'next: Chapter ' + NEXT_N,
  generating: 'preparing Chapter ' + NEXT_N + '…',
  ready: 'Chapter ' + NEXT_N + ' ready',
  error: 'Chapter ' + NEXT_N + ' not ready',
};

const audio = document.getElementById('tts-audio-native');
const playBtn = document.getElementById('player-play-btn');
const playIcon = document.getElementById('player-play-icon');
const playerTitle = document.getElementById('player-title');
const stateBadge = document.getElementById('player-state-badge');
const nextRow = document.getElementById('player-next-row');
const nextBadge = document.getElementById('player-next-badge');
const voiceSelect = document.getElementById('tts-voice');
const speedRange = document.getElementById('tts-speed');
const speedLabel = document.getElementById('tts-speed-label');
const autoBox = document.getElementById('tts-autoplay');
const statusBar = document.getElementById('tts-status-bar');
const statusText = document.getElementById('tts-status');
const seekTrack = document.getElementById('seek-track');
const seekFill = document.getElementById('seek-fill');
const seekThumb = document.getElementById('seek-thumb');
const seekTimes = document.getElementById('seek-times');
const seekCur = document.getElementById('seek-cur');
const seekTot = document.getElementById('seek-tot');
const article = document.getElementById('chapter-article');
const paragraphs = article ? Array.from(article.querySelectorAll('p')) : [];

let request = null; // the narration request under way, abortable
let prefetched = false; // the next chapter's narration was asked for in this playback
let active = -1; // the highlighted paragraph

function chapterURL(n) {
  return '/books/' + encodeURIComponent(SLUG) + '/chapters/' + n;
}

function narrationURL(n) {
  return '/ui/audio/' + encodeURIComponent(SLUG) + '/' + n;
}

function narrationBody() {
  return JSON.stringify({ voice: voiceSelect.value, speed: Number(speedRange.value) });
}

function store(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch (e) {
    // Settings are kept only while storage works.
  }
}

function setBadge(el, state) {
  if (!el) return;
  el.dataset.state = state;
  el.textContent = (el === nextBadge ? NEXT_WORDS : STATE_WORDS)[state] || state;
}

function setStatus(text) {
  statusText.textContent = text;
  statusBar.classList.toggle('hidden', text === '');
}

function chapterTitle() {
  return 'Ch.' + NBSP + CHAPTER_N;
}

function showSeek(on) {
  seekTrack.classList.toggle('hidden', !on);
  seekTimes.classList.toggle('hidden', !on);
  seekTimes.classList.toggle('flex', on);
}

function setControls(enabled) {
  playBtn.disabled = !enabled;
  voiceSelect.disabled = !enabled;
  speedRange.disabled = !enabled;
}

function setPlaybackState(state) {
  if ('mediaSession' in navigator) {
    try {
      navigator.mediaSession.playbackState = state;
    } catch (e) {
      // Not every browser lets the page set it.
    }
  }
}

function clearHighlight() {
  if (active >= 0 && paragraphs[active]) paragraphs[active].classList.remove('tts-active');
  active = -1;
}

function highlight(i) {
  if (i === active || !paragraphs[i]) return;
  clearHighlight();
  active = i;
  paragraphs[i].classList.add('tts-active');
  keepInView(paragraphs[i]);
}

// The paragraph read aloud stays between the header and the player, which
// covers the bottom of the window.
function keepInView(p) {
  const header = document.getElementById('reader-header');
  const player = document.getElementById('mini-player');
  const top = header ? header.getBoundingClientRect().bottom : 0;
  const bottom = player ? player.getBoundingClientRect().top : window.innerHeight;
  const r = p.getBoundingClientRect();
  if (r.top >= top + 8 && r.bottom <= bottom - 8) return;
  const room = bottom - top;
  // A third of the way down the free room, or its top when it is taller.
  const want = r.height < room * 0.66 ? top + room / 3 : top + 8;
  window.scrollBy({ top: r.top - want, behavior: 'smooth' });
}

function enter(state, message) {
  if ((state === 'playing' || state === 'paused' || state === 'error') && stale()) return;
  switch (state) {
    case 'idle':
      playIcon.textContent = '▶';
      setControls(true);
      playerTitle.textContent = chapterTitle();
      setStatus('');
      showSeek(false);
      clearHighlight();
      break;
    case 'generating':
      playIcon.textContent = '⌛';
      setControls(false);
      playerTitle.textContent = chapterTitle() + NBSP + '— generating…';
      setStatus('Generating audio…');
      showSeek(false);
      break;
    case 'playing':
      playIcon.textContent = '\u25AE\u25AE';
      setControls(true);
      playerTitle.textContent = chapterTitle();
      setStatus('');
      showSeek(true);
      setPlaybackState('playing');
      break;
    case 'paused':
      playIcon.textContent = '▶';
      setStatus('');
      showSeek(true);
      setPlaybackState('paused');
      break;
    case 'error':
      playIcon.textContent = '▶';
      setControls(true);
      playerTitle.textContent = 'Error';
      setStatus('Error: ' + message);
      showSeek(false);
      clearHighlight();
      break;
  }
  setBadge(stateBadge, state);
}

function hasSource() {
  return !!audio.getAttribute('src');
}

function letGo() {
  audio.removeAttribute('src');
  audio.load();
}

function play() {
  audio.play().then(() => enter('playing')).catch((e) => enter('error', e.message));
}

// Asks the server to narrate a chapter and hands the address to play to then.
function generateAudio(chapter, then) {
  if (request) request.abort();
  const ctl = new AbortController();
  request = ctl;
  fetch(narrationURL(chapter), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: narrationBody(),
    signal: ctl.signal,
  })
    .then(async (res) => {
      if (res.status < 200 || res.status > 299) {
        throw new Error(res.status + ': ' + (await res.text()));
      }
      const data = await res.json();
      if (stale()) return;
      if (!data || !data.url) throw new Error('no url in response');
      then(data.url);
    })
    .catch((e) => {
      if (e.name === 'AbortError' || stale()) return;
      enter('error', e.message);
    })
    .finally(() => {
      if (request === ctl) request = null;
    });
}

function startAudio() {
  enter('generating');
  highlight(0);
  generateAudio(CHAPTER_N, (url) => {
    if (stale()) return;
    audio.src = url;
    audio.load();
    registerMediaSession();
  });
}

function stop() {
  if (request) {
    request.abort();
    request = null;
  }
  audio.pause();
  letGo();
  prefetched = false;
  enter('idle');
}

function goNextChapter() {
  if (!NEXT_N) return;
  store('tts_autostart', '1');
  const url = chapterURL(NEXT_N);
  // The player's own next link carries data-hx-push-url, so the address follows.
  const source = document.querySelector('#mini-player a[title="Next chapter"]');
  htmx.ajax('GET', url, {
    source: source || undefined,
    target: '#main-content',
    swap: 'innerHTML',
    pushURL: url,
  });
}

window.ttsToggle = function () {
  if (stale()) return;
  if (hasSource()) {
    if (audio.paused) play();
    else audio.pause();
    return;
  }
  startAudio();
};

function formatTime(t) {
  if (!Number.isFinite(t) || t < 0) return '0:00';
  const m = Math.floor(t / 60);
  const s = Math.floor(t % 60);
  return m + ':' + String(s).padStart(2, '0');
}

function playedFraction() {
  const d = audio.duration;
  if (!Number.isFinite(d) || d <= 0) return 0;
  return Math.min(1, audio.currentTime / d);
}

function updateSeek() {
  const pct = (playedFraction() * 100).toFixed(2) + '%';
  seekFill.style.width = pct;
  seekThumb.style.left = pct;
  seekCur.textContent = formatTime(audio.currentTime);
  seekTot.textContent = Number.isFinite(audio.duration) ? formatTime(audio.duration) : '0:00';
}

function prefetchNext() {
  const d = audio.duration;
  if (!NEXT_N || prefetched || !Number.isFinite(d) || d <= 0 || audio.currentTime < 0.8 * d) return;
  prefetched = true;
  setBadge(nextBadge, 'generating');
  fetch(narrationURL(NEXT_N), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: narrationBody(),
  })
    .then(async (res) => {
      if (res.status < 200 || res.status > 299) throw new Error(String(res.status));
      await res.json();
      if (!stale()) setBadge(nextBadge, 'ready');
    })
    .catch(() => {
      if (!stale()) setBadge(nextBadge, 'error');
    });
}

// Where each paragraph's text ends, as a share of the whole text: speech
// takes time in proportion to the words, not to the paragraphs.
const paragraphEnds = (() => {
  const lengths = paragraphs.map((p) => Math.max(1, p.textContent.trim().length));
  const total = lengths.reduce((a, b) => a + b, 0);
  let sum = 0;
  return lengths.map((n) => (sum += n) / total);
})();

function paragraphAt(fraction) {
  for (let i = 0; i < paragraphEnds.length; i++) {
    if (fraction < paragraphEnds[i]) return i;
  }
  return paragraphEnds.length - 1;
}

function highlightByTime() {
  const d = audio.duration;
  if (paragraphs.length === 0 || !Number.isFinite(d) || d <= 0) return;
  const i = paragraphAt(playedFraction());
  highlight(i);
}

// Audio element events; a stale instance's handlers remove themselves.
function onAudio(type, fn) {
  audio.addEventListener(type, function handler(ev) {
    if (stale()) {
      if (type === 'timeupdate' || type === 'canplay' || type === 'ended') {
        audio.removeEventListener(type, handler);
      }
      return;
    }
    fn(ev);
  });
}

onAudio('timeupdate', () => {
  updateSeek();
  prefetchNext();
  highlightByTime();
});
onAudio('canplay', () => {
  if (audio.paused) play();
});
onAudio('waiting', () => setStatus('Buffering…'));
onAudio('play', () => enter('playing'));
onAudio('playing', () => enter('playing'));
onAudio('pause', () => {
  if (!audio.ended && hasSource()) enter('paused');
});
onAudio('error', () => {
  if (hasSource()) enter('error', 'audio error');
});
onAudio('ended', () => {
  letGo();
  prefetched = false;
  if (autoBox.checked && NEXT_N) goNextChapter();
  else enter('idle');
});

// Seek bar: press on the track, drag anywhere.
let dragging = false;
function seekTo(clientX) {
  const r = seekTrack.getBoundingClientRect();
  const f = r.width > 0 ? Math.min(1, Math.max(0, (clientX - r.left) / r.width)) : 0;
  const d = audio.duration;
  if (Number.isFinite(d) && d > 0) {
    audio.currentTime = f * d;
    updateSeek();
  }
}
seekTrack.addEventListener('mousedown', (ev) => {
  if (stale()) return;
  ev.preventDefault();
  dragging = true;
  seekTo(ev.clientX);
});
seekTrack.addEventListener('touchstart', (ev) => {
  if (stale() || !ev.touches[0]) return;
  dragging = true;
  seekTo(ev.touches[0].clientX);
}, { passive: true });
function onDocument(type, fn, opts) {
  document.addEventListener(type, function handler(ev) {
    if (stale()) {
      document.removeEventListener(type, handler, opts);
      return;
    }
    fn(ev);
  }, opts);
}
onDocument('mousemove', (ev) => {
  if (dragging) seekTo(ev.clientX);
});
onDocument('touchmove', (ev) => {
  if (dragging && ev.touches[0]) seekTo(ev.touches[0].clientX);
}, { passive: true });
onDocument('mouseup', () => {
  dragging = false;
});
onDocument('touchend', () => {
  dragging = false;
}, { passive: true });

// Stored settings.
try {
  const speed = localStorage.getItem('tts_speed');
  if (speed !== null && speed !== '') speedRange.value = speed;
  const voice = localStorage.getItem('tts_voice');
  if (voice !== null && Array.from(voiceSelect.options).some((o) => o.value === voice)) {
    voiceSelect.value = voice;
  }
  const autoNext = localStorage.getItem('tts_autonext');
  if (autoNext !== null) autoBox.checked = autoNext === 'true';
} catch (e) {
  // No storage: the defaults stay.
}
speedLabel.textContent = Number(speedRange.value).toFixed(1) + '×';
speedRange.addEventListener('input', () => {
  if (stale()) return;
  speedLabel.textContent = Number(speedRange.value).toFixed(1) + '×';
  store('tts_speed', speedRange.value);
  prefetched = false;
});
voiceSelect.addEventListener('change', () => {
  if (stale()) return;
  store('tts_voice', voiceSelect.value);
  prefetched = false;
});
autoBox.addEventListener('change', () => {
  if (stale()) return;
  store('tts_autonext', autoBox.checked ? 'true' : 'false');
});

function registerMediaSession() {
  if (!('mediaSession' in navigator) || typeof MediaMetadata === 'undefined') return;
  const ms = navigator.mediaSession;
  try {
    ms.metadata = new MediaMetadata({
      title: chapterTitle(),
      artist: SLUG.replace(/-/g, ' '),
      album: 'quillery',
    });
  } catch (e) {
    return;
  }
  const set = (action, fn) => {
    try {
      ms.setActionHandler(action, fn);
    } catch (e) {
      // The browser does not know this action.
    }
  };
  set('play', () => {
    if (stale()) return;
    audio.play().then(() => enter('playing')).catch(() => {});
  });
  set('pause', () => {
    if (stale()) return;
    audio.pause();
    enter('paused');
  });
  set('stop', () => {
    if (!stale()) stop();
  });
  set('nexttrack', NEXT_N ? () => {
    if (stale()) return;
    store('tts_autostart', '1');
    window.location.href = chapterURL(NEXT_N);
  } : null);
  set('previoustrack', PREV_N ? () => {
    if (!stale()) window.location.href = chapterURL(PREV_N);
  } : null);
  set('seekto', (details) => {
    if (stale() || !Number.isFinite(details.seekTime)) return;
    audio.currentTime = details.seekTime;
    updateSeek();
  });
}

// Any htmx swap ends this chapter's narration.
window.__ttsBeforeSwap = function () {
  window.__ttsGen = (window.__ttsGen || 0) + 1;
  stop();
};
document.body.addEventListener('htmx:beforeSwap', window.__ttsBeforeSwap);

if (NEXT_N) {
  nextRow.classList.remove('hidden');
  nextRow.classList.add('inline-flex');
  setBadge(nextBadge, 'idle');
}

// Going on from the previous chapter, or asked for by the address.
let autoStart = false;
try {
  if (localStorage.getItem('tts_autostart') === '1') {
    localStorage.removeItem('tts_autostart');
    autoStart = true;
  }
} catch (e) {
  // No storage, no hand-over from the previous chapter.
}
if (!autoStart && new URLSearchParams(window.location.search).get('autoplay') === '1') {
  autoStart = true;
}
if (autoStart) {
  autoBox.checked = true;
  setTimeout(() => {
    if (!stale()) startAudio();
  }, 100);
}
