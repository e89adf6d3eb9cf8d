{{%AUTOESCAPE context="HTML"}}<nav id="reader-header" aria-label="Reader controls" class="sticky top-0 z-40 border-b border-zinc-800 bg-zinc-950/95 backdrop-blur">
<div class="relative mx-auto flex h-12 max-w-3xl items-center gap-1 px-2 sm:px-4">
<a href="/books/{{SLUG_PATH}}" data-hx-get="/books/{{SLUG_PATH}}" data-hx-target="#main-content" data-hx-swap="innerHTML" data-hx-push-url="true" title="Back to chapter list" aria-label="Back to the chapter list" class="flex h-11 w-11 shrink-0 items-center justify-center rounded-lg text-lg text-zinc-300 hover:bg-zinc-800">☰</a>
<button id="chapter-list-btn" type="button" title="Jump to chapter" aria-expanded="false" aria-controls="chapter-list-panel" onclick="toggleChapterList()" class="flex h-11 min-w-0 flex-1 items-center gap-2 rounded-lg px-2 text-left hover:bg-zinc-800"><span class="min-w-0 flex-1 truncate text-sm font-medium text-zinc-200">{{TITLE}}</span><span id="reader-place" class="shrink-0 text-xs tabular-nums text-zinc-400"></span><span class="shrink-0 text-[10px] text-zinc-400" aria-hidden="true">▼</span></button>
<div id="tts-status-bar" class="hidden shrink-0 rounded-md bg-zinc-800 px-2 py-1 text-xs text-amber-300" aria-live="polite"><span id="tts-status"></span></div>
{{! The entries wait in a template until the drawer first opens: thousands of links cost a phone little to carry, but a second to build and wire up on every chapter. They take their htmx target, swap and pushed address from the drawer, and a click on any of them closes it. }}{{! The page carries only this chapter's entry and its neighbours', waiting in a template until the drawer first opens; the whole list then comes from the drawer address (kept by the browser and revalidated). The entries take their htmx target, swap and pushed address from the list, and a click on any of them closes the drawer. }}<div id="chapter-list-panel" data-drawer="/books/{{SLUG_PATH}}/drawer" class="absolute left-0 right-0 top-full hidden border-b border-zinc-700 bg-zinc-900 shadow-2xl sm:left-4 sm:right-4 sm:rounded-b-xl sm:border-x">
<form id="chapter-jump" class="flex items-center gap-2 border-b border-zinc-700 bg-zinc-900 p-2" onsubmit="return jumpFromDrawer(this)"><label for="chapter-jump-n" class="shrink-0 px-1 text-sm text-zinc-300">Go to chapter</label><input id="chapter-jump-n" name="n" type="number" inputmode="numeric" min="1" required class="h-11 min-w-0 flex-1 rounded-lg border border-zinc-700 bg-zinc-800 px-3 text-base text-zinc-100 focus:border-amber-500 focus:outline-none"><button type="submit" class="h-11 shrink-0 rounded-lg bg-amber-500 px-4 font-semibold hover:bg-amber-400">Go</button></form>
<p id="chapter-jump-note" class="hidden px-3 py-2 text-sm text-red-300" role="alert"></p>
<div id="chapter-list-items" role="listbox" aria-label="Chapter list" class="relative max-h-[calc(60vh-3.75rem)] overflow-y-auto overscroll-contain" data-hx-target="#main-content" data-hx-swap="innerHTML" data-hx-push-url="true" onclick="if (event.target.closest('a')) closeChapterList()"><template id="chapter-list-entries">{{DRAWER:none}}</template></div>
</div>
</div>
<div id="reading-bar" aria-hidden="true"></div>
</nav>
<div id="chapter-column" class="mx-auto px-4 pt-6 sm:px-6 sm:pt-10">
<h1 class="text-2xl font-bold leading-tight tracking-tight text-zinc-50 sm:text-3xl">{{TITLE}}</h1>
<article id="chapter-article" class="prose mt-6 text-zinc-200">{{HTML:none}}</article>
<nav aria-label="Chapters" class="mt-10 flex items-center justify-between gap-3 border-t border-zinc-800 pt-6 text-sm">
{{#PREV}}<a href="/books/{{SLUG_PATH}}/chapters/{{PREV_N}}" data-hx-get="/books/{{SLUG_PATH}}/chapters/{{PREV_N}}" data-hx-target="#main-content" data-hx-swap="innerHTML" data-hx-push-url="true" class="inline-flex min-h-11 items-center rounded-lg border border-zinc-700 px-4 py-2 text-zinc-300 hover:bg-zinc-800">← Previous</a>{{/PREV}}{{#NO_PREV}}<span></span>{{/NO_PREV}}
{{#NEXT}}<a href="/books/{{SLUG_PATH}}/chapters/{{NEXT_N}}" data-hx-get="/books/{{SLUG_PATH}}/chapters/{{NEXT_N}}" data-hx-target="#main-content" data-hx-swap="innerHTML" data-hx-push-url="true" class="inline-flex min-h-11 items-center rounded-lg bg-amber-500 px-4 py-2 font-semibold hover:bg-amber-400">Next →</a>{{/NEXT}}
</nav>
</div>
<div id="mini-player" role="region" aria-label="{{#NARRATION}}Audio player and {{/NARRATION}}chapter controls" class="fixed inset-x-0 bottom-0 z-40 border-t border-zinc-800 bg-zinc-900/95 backdrop-blur" style="padding-bottom: env(safe-area-inset-bottom)">
{{#NARRATION}}<div id="seek-track" class="relative hidden h-1 cursor-pointer bg-zinc-700"><div id="seek-fill" class="absolute inset-y-0 left-0 bg-amber-400" style="width: 0%"></div><div id="seek-thumb" class="absolute top-1/2 h-3 w-3 -translate-x-1/2 -translate-y-1/2 rounded-full bg-amber-300 shadow" style="left: 0%"></div></div>
<div id="seek-times" class="mx-auto hidden max-w-3xl justify-between px-3 pt-1 text-[11px] tabular-nums text-zinc-400"><span id="seek-cur">0:00</span><span id="seek-tot">0:00</span></div>
{{/NARRATION}}<div class="relative mx-auto flex max-w-3xl items-center gap-1.5 px-2 py-2 sm:gap-2 sm:px-4">
<div id="settings-panel" role="dialog" aria-label="Reader settings" class="absolute bottom-full right-2 mb-2 hidden max-h-[70vh] w-80 max-w-[calc(100vw-1rem)] space-y-3 overflow-y-auto rounded-xl border border-zinc-700 bg-zinc-900 p-4 text-sm shadow-2xl">
<div class="flex items-center justify-between gap-2"><span id="text-size-name" class="text-xs font-medium uppercase tracking-wide text-zinc-400">Text size</span>
<div class="flex items-center gap-1" role="group" aria-labelledby="text-size-name"><button id="text-smaller" type="button" aria-label="Smaller text" class="h-11 w-11 rounded-lg border border-zinc-700 text-sm text-zinc-200 hover:bg-zinc-800">A−</button><output id="text-size-label" class="w-12 text-center tabular-nums text-zinc-200">100%</output><button id="text-larger" type="button" aria-label="Larger text" class="h-11 w-11 rounded-lg border border-zinc-700 text-lg text-zinc-200 hover:bg-zinc-800">A+</button></div></div>
<label class="flex items-center justify-between gap-2"><span class="text-xs font-medium uppercase tracking-wide text-zinc-400">Theme</span><select id="reader-theme" class="h-11 w-40 rounded-lg border border-zinc-700 bg-zinc-800 px-2 text-zinc-100"><option value="">As the system</option><option value="dark">Dark</option><option value="black">Black</option><option value="sepia">Sepia</option><option value="light">Light</option></select></label>
<label class="flex items-center justify-between gap-2"><span class="text-xs font-medium uppercase tracking-wide text-zinc-400">Font</span><select id="reader-font" class="h-11 w-40 rounded-lg border border-zinc-700 bg-zinc-800 px-2 text-zinc-100"><option value="sans">Sans-serif</option><option value="serif">Serif</option></select></label>
<label class="flex items-center justify-between gap-2"><span class="text-xs font-medium uppercase tracking-wide text-zinc-400">Line height</span><select id="reader-leading" class="h-11 w-40 rounded-lg border border-zinc-700 bg-zinc-800 px-2 text-zinc-100"><option value="0">Tight</option><option value="1">Snug</option><option value="2">Normal</option><option value="3">Loose</option></select></label>
<label class="flex items-center justify-between gap-2"><span class="text-xs font-medium uppercase tracking-wide text-zinc-400">Column</span><select id="reader-width" class="h-11 w-40 rounded-lg border border-zinc-700 bg-zinc-800 px-2 text-zinc-100"><option value="narrow">Narrow</option><option value="medium">Medium</option><option value="wide">Wide</option></select></label>
{{#NARRATION}}<div class="space-y-3 border-t border-zinc-700 pt-3">
<label class="block"><span class="mb-1 block text-xs font-medium uppercase tracking-wide text-zinc-400">Voice</span>
<select id="tts-voice" class="h-11 w-full rounded-lg border border-zinc-700 bg-zinc-800 px-2 text-zinc-100">{{#VOICES}}<option value="{{VOICE}}"{{#SELECTED}} selected{{/SELECTED}}>{{VOICE_NAME}}</option>{{/VOICES}}</select></label>
<label class="block"><span class="mb-1 block text-xs font-medium uppercase tracking-wide text-zinc-400">Speed — <span id="tts-speed-label">1.0×</span></span>
<input id="tts-speed" type="range" min="0.5" max="2" step="0.1" value="1" class="h-11 w-full accent-amber-500"></label>
<label class="flex min-h-11 items-center gap-2"><input id="tts-autoplay" type="checkbox" class="h-5 w-5 accent-amber-500"> Auto-play next chapter</label>
</div>{{/NARRATION}}
</div>
{{#PREV}}<a href="/books/{{SLUG_PATH}}/chapters/{{PREV_N}}" data-hx-get="/books/{{SLUG_PATH}}/chapters/{{PREV_N}}" data-hx-target="#main-content" data-hx-swap="innerHTML" data-hx-push-url="true" title="Previous chapter" aria-label="Previous chapter" class="flex h-11 w-11 shrink-0 items-center justify-center rounded-full text-lg text-zinc-300 hover:bg-zinc-800">←</a>{{/PREV}}{{#NO_PREV}}<span class="h-11 w-11 shrink-0"></span>{{/NO_PREV}}
{{#NARRATION}}<button id="player-play-btn" type="button" aria-label="Play or pause the narration" onclick="ttsToggle()" class="flex h-11 w-11 shrink-0 items-center justify-center rounded-full bg-amber-500 shadow hover:bg-amber-400 disabled:opacity-50"><span id="player-play-icon" aria-hidden="true">▶</span></button>
{{/NARRATION}}<div class="min-w-0 flex-1 px-1">
<div id="player-title" class="truncate text-sm font-medium text-zinc-200">Ch.&nbsp;{{CHAPTER_N}}</div>
{{#NARRATION}}<div class="mt-0.5 flex min-w-0 items-center gap-1.5 text-xs"><span id="player-state-badge" data-state="idle" class="player-state shrink-0 whitespace-nowrap text-zinc-400">Ready to listen</span><span id="player-next-row" class="hidden min-w-0 items-center gap-1 whitespace-nowrap text-zinc-400">· <span id="player-next-badge" data-state="idle" class="truncate">next: Chapter {{NEXT_N}}</span></span></div>{{/NARRATION}}
</div>
<button id="settings-btn" type="button" aria-label="Reader settings" aria-expanded="false" aria-controls="settings-panel" onclick="toggleSettings()" class="flex h-11 w-11 shrink-0 items-center justify-center rounded-full text-lg text-zinc-300 hover:bg-zinc-800">⚙</button>
{{#NEXT}}<a href="/books/{{SLUG_PATH}}/chapters/{{NEXT_N}}" data-hx-get="/books/{{SLUG_PATH}}/chapters/{{NEXT_N}}" data-hx-target="#main-content" data-hx-swap="innerHTML" data-hx-push-url="true" title="Next chapter" aria-label="Next chapter" class="flex h-11 w-11 shrink-0 items-center justify-center rounded-full text-lg text-zinc-300 hover:bg-zinc-800">→</a>{{/NEXT}}{{#NO_NEXT}}<span class="h-11 w-11 shrink-0"></span>{{/NO_NEXT}}
</div>
{{#NARRATION}}<audio id="tts-audio-native" preload="none" class="hidden"></audio>{{/NARRATION}}
</div>
<script>(function () {
const NEXT_N = {{NEXT_N}};
const PREV_N = {{PREV_N}};
const SLUG = "{{SLUG}}";
const CHAPTER_N = {{CHAPTER_N}};
const LAST_N = {{LAST_N}};
{{READER_JS:none}}
})();</script>
