{{%AUTOESCAPE context="HTML"}}<nav id="reader-header" aria-label="Reader controls" class="sticky top-0 z-40 border-b border-zinc-800 bg-zinc-950/95 backdrop-blur">
<div class="relative mx-auto flex h-12 max-w-3xl items-center gap-1 px-2 sm:px-4">
<a href="/books/{{SLUG_PATH}}" data-hx-get="/books/{{SLUG_PATH}}" data-hx-target="#main-content" data-hx-swap="innerHTML" data-hx-push-url="true" title="Back to chapter list" class="flex h-9 w-9 shrink-0 items-center justify-center rounded-lg text-lg text-zinc-300 hover:bg-zinc-800">☰</a>
<button id="chapter-list-btn" type="button" title="Jump to chapter" onclick="toggleChapterList()" class="flex h-9 min-w-0 flex-1 items-center gap-2 rounded-lg px-2 text-left hover:bg-zinc-800"><span class="min-w-0 flex-1 truncate text-sm font-medium text-zinc-200">{{TITLE}}</span><span class="shrink-0 text-[10px] text-zinc-400">▼</span></button>
<div id="tts-status-bar" class="hidden shrink-0 rounded-md bg-zinc-800 px-2 py-1 text-xs text-amber-300" aria-live="polite"><span id="tts-status"></span></div>
{{! The page carries only this chapter's entry and its neighbours', waiting in a template until the drawer first opens; the whole list then comes from the drawer address (kept by the browser and revalidated). The entries take their htmx target, swap and pushed address from the drawer, and a click on any of them closes it. }}<div id="chapter-list-panel" data-drawer="/books/{{SLUG_PATH}}/drawer" role="listbox" aria-label="Chapter list" data-hx-target="#main-content" data-hx-swap="innerHTML" data-hx-push-url="true" onclick="if (event.target.closest('a')) closeChapterList()" class="absolute left-0 right-0 top-full hidden max-h-[60vh] overflow-y-auto overscroll-contain border-b border-zinc-700 bg-zinc-900 shadow-2xl sm:left-4 sm:right-4 sm:rounded-b-xl sm:border-x"><template id="chapter-list-entries">{{DRAWER:none}}</template></div>
</div>
</nav>
<div class="mx-auto max-w-3xl px-4 pt-6 sm:px-6 sm:pt-10">
<h1 class="text-2xl font-bold leading-tight tracking-tight text-zinc-50 sm:text-3xl">{{TITLE}}</h1>
<article id="chapter-article" class="prose mt-6 text-zinc-200">{{HTML:none}}</article>
<nav class="mt-10 flex items-center justify-between gap-3 border-t border-zinc-800 pt-6 text-sm">
{{#PREV}}<a href="/books/{{SLUG_PATH}}/chapters/{{PREV_N}}" data-hx-get="/books/{{SLUG_PATH}}/chapters/{{PREV_N}}" data-hx-target="#main-content" data-hx-swap="innerHTML" data-hx-push-url="true" class="rounded-lg border border-zinc-700 px-4 py-2 text-zinc-300 hover:bg-zinc-800">← Previous</a>{{/PREV}}{{#NO_PREV}}<span></span>{{/NO_PREV}}
{{#NEXT}}<a href="/books/{{SLUG_PATH}}/chapters/{{NEXT_N}}" data-hx-get="/books/{{SLUG_PATH}}/chapters/{{NEXT_N}}" data-hx-target="#main-content" data-hx-swap="innerHTML" data-hx-push-url="true" class="rounded-lg bg-amber-500 px-4 py-2 font-semibold text-zinc-950 hover:bg-amber-400">Next →</a>{{/NEXT}}
</nav>
</div>
<div id="mini-player" aria-label="Audio player" class="fixed inset-x-0 bottom-0 z-40 border-t border-zinc-800 bg-zinc-900/95 backdrop-blur" style="padding-bottom: env(safe-area-inset-bottom)">
<div id="seek-track" class="relative hidden h-1 cursor-pointer bg-zinc-700"><div id="seek-fill" class="absolute inset-y-0 left-0 bg-amber-400" style="width: 0%"></div><div id="seek-thumb" class="absolute top-1/2 h-3 w-3 -translate-x-1/2 -translate-y-1/2 rounded-full bg-amber-300 shadow" style="left: 0%"></div></div>
<div id="seek-times" class="mx-auto hidden max-w-3xl justify-between px-3 pt-1 text-[11px] tabular-nums text-zinc-400"><span id="seek-cur">0:00</span><span id="seek-tot">0:00</span></div>
<div class="relative mx-auto flex max-w-3xl items-center gap-1.5 px-2 py-2 sm:gap-2 sm:px-4">
<div id="settings-panel" role="dialog" aria-label="Reader settings" class="absolute bottom-full right-2 mb-2 hidden w-72 max-w-[calc(100vw-1rem)] space-y-4 rounded-xl border border-zinc-700 bg-zinc-900 p-4 text-sm shadow-2xl">
<label class="block"><span class="mb-1 block text-xs font-medium uppercase tracking-wide text-zinc-400">Voice</span>
<select id="tts-voice" class="w-full rounded-lg border border-zinc-700 bg-zinc-800 px-2 py-1.5 text-zinc-100">{{#VOICES}}<option value="{{VOICE}}"{{#SELECTED}} selected{{/SELECTED}}>{{VOICE}}</option>{{/VOICES}}</select></label>
<label class="block"><span class="mb-1 block text-xs font-medium uppercase tracking-wide text-zinc-400">Speed — <span id="tts-speed-label">1.0×</span></span>
<input id="tts-speed" type="range" min="0.5" max="2" step="0.1" value="1" class="w-full accent-amber-500"></label>
<label class="flex items-center gap-2"><input id="tts-autoplay" type="checkbox" class="h-4 w-4 accent-amber-500"> Auto-play next chapter</label>
</div>
{{#PREV}}<a href="/books/{{SLUG_PATH}}/chapters/{{PREV_N}}" data-hx-get="/books/{{SLUG_PATH}}/chapters/{{PREV_N}}" data-hx-target="#main-content" data-hx-swap="innerHTML" data-hx-push-url="true" title="Previous chapter" class="flex h-10 w-10 shrink-0 items-center justify-center rounded-full text-lg text-zinc-300 hover:bg-zinc-800">←</a>{{/PREV}}{{#NO_PREV}}<span class="h-10 w-10 shrink-0"></span>{{/NO_PREV}}
<button id="player-play-btn" type="button" aria-label="Play/Pause" onclick="ttsToggle()" class="flex h-10 w-10 shrink-0 items-center justify-center rounded-full bg-amber-500 text-zinc-950 shadow hover:bg-amber-400 disabled:opacity-50"><span id="player-play-icon">▶</span></button>
<div class="min-w-0 flex-1 px-1">
<div id="player-title" class="truncate text-sm font-medium text-zinc-200">Ch.&nbsp;{{CHAPTER_N}}</div>
<div class="mt-0.5 flex items-center gap-1.5"><span id="player-state-badge" class="queue-badge queue-badge-idle">idle</span><span id="player-next-row" class="hidden items-center gap-1 text-[10px] text-zinc-400">→&nbsp;Ch.&nbsp;{{NEXT_N}} <span id="player-next-badge" class="queue-badge queue-badge-idle">next</span></span></div>
</div>
<button id="settings-btn" type="button" aria-label="Reader settings" onclick="toggleSettings()" class="flex h-10 w-10 shrink-0 items-center justify-center rounded-full text-lg text-zinc-300 hover:bg-zinc-800">⚙</button>
{{#NEXT}}<a href="/books/{{SLUG_PATH}}/chapters/{{NEXT_N}}" data-hx-get="/books/{{SLUG_PATH}}/chapters/{{NEXT_N}}" data-hx-target="#main-content" data-hx-swap="innerHTML" data-hx-push-url="true" title="Next chapter" class="flex h-10 w-10 shrink-0 items-center justify-center rounded-full text-lg text-zinc-300 hover:bg-zinc-800">→</a>{{/NEXT}}{{#NO_NEXT}}<span class="h-10 w-10 shrink-0"></span>{{/NO_NEXT}}
</div>
<audio id="tts-audio-native" preload="none" class="hidden"></audio>
</div>
<script>(function () {
const NEXT_N = {{NEXT_N}};
const PREV_N = {{PREV_N}};
const SLUG = "{{SLUG}}";
const CHAPTER_N = {{CHAPTER_N}};
{{READER_JS:none}}
})();</script>
