{{%AUTOESCAPE context="HTML"}}<div class="mx-auto max-w-4xl px-4 py-6 sm:px-6 sm:py-8">
<a href="/" data-hx-get="/" data-hx-target="#main-content" data-hx-swap="innerHTML" data-hx-push-url="true" class="text-sm text-zinc-400 hover:text-zinc-200">← All books</a>
<div id="cover-zoom-overlay" class="fixed inset-0 z-50 hidden cursor-zoom-out items-center justify-center bg-black/85 p-4" onclick="this.classList.add('hidden');this.classList.remove('flex')"></div>
<div id="summary-zoom-overlay" class="fixed inset-0 z-50 hidden items-center justify-center bg-black/80 p-4" onclick="if (event.target === this) closeSummary()">
<div class="flex max-h-[85vh] w-full max-w-2xl flex-col rounded-2xl border border-zinc-700 bg-zinc-900 shadow-2xl">
<h2 class="border-b border-zinc-800 px-5 py-3 text-lg font-semibold">Summary</h2>
<div id="summary-zoom-text" class="space-y-3 overflow-y-auto px-5 py-4 leading-relaxed text-zinc-300"></div>
<div class="border-t border-zinc-800 px-5 py-3 text-right"><button type="button" onclick="closeSummary()" class="rounded-lg border border-zinc-700 px-4 py-1.5 text-sm hover:bg-zinc-800">Close</button></div>
</div>
</div>
<div class="mt-4 flex gap-4 sm:gap-6">
{{#COVER}}<button type="button" onclick="openCover(document.getElementById('cover-thumb'))" aria-label="Enlarge the cover" class="shrink-0 self-start cursor-zoom-in rounded-lg"><img id="cover-thumb" src="{{COVER_URL}}" alt="Cover of {{TITLE}}" onerror="this.parentNode.remove()" class="h-40 w-28 rounded-lg bg-zinc-800 object-cover shadow-lg sm:h-60 sm:w-40"></button>{{/COVER}}
<div class="min-w-0 flex-1">
<div class="flex flex-wrap items-start gap-x-3 gap-y-2">
<h1 class="min-w-0 break-words text-xl font-bold leading-tight tracking-tight sm:text-3xl">{{TITLE}}</h1>
{{#SOURCE}}<a href="{{SOURCE_URL}}" target="_blank" rel="noopener noreferrer" title="Open this book on {{SOURCE_SITE}}" class="rounded-md border border-zinc-700 px-2.5 py-1 text-xs font-medium text-zinc-300 hover:bg-zinc-800">Source</a>{{/SOURCE}}
<a href="/books/{{SLUG_PATH}}/epub/{{EPUB_CHAPTERS}}" download title="Download this book's chapters as an EPUB" class="rounded-md border border-zinc-700 px-2.5 py-1 text-xs font-medium text-zinc-300 hover:bg-zinc-800">Download EPUB</a>
{{#SOURCE}}<form data-hx-post="/ui/scrape/book" data-hx-target="#refresh-status" data-hx-swap="innerHTML" class="inline">
<input type="hidden" name="url" value="{{SOURCE_URL}}">
<button type="submit" title="Re-scrape from source" class="rounded-md border border-zinc-700 px-2.5 py-1 text-xs font-medium text-zinc-300 hover:bg-zinc-800">Refresh</button>
</form>{{/SOURCE}}
</div>
{{#AUTHOR}}<p class="mt-1 text-sm text-zinc-400">{{AUTHOR_NAME}}</p>{{/AUTHOR}}
<div id="refresh-status" class="mt-2 empty:hidden" aria-live="polite"></div>
<div class="mt-3 flex flex-wrap gap-1.5">{{#STATUS}}<span class="rounded bg-zinc-800 px-2 py-0.5 text-xs font-medium uppercase tracking-wide text-zinc-300">{{STATUS_TEXT}}</span>{{/STATUS}}{{#TOTAL}}<span class="rounded bg-zinc-800 px-2 py-0.5 text-xs text-zinc-400">{{TOTAL_CHAPTERS}} ch total</span>{{/TOTAL}}<span class="rounded bg-emerald-950 px-2 py-0.5 text-xs text-emerald-300">{{TOTAL_DOWNLOADED}} downloaded</span></div>
{{#GENRES}}<div class="mt-2 flex flex-wrap gap-1">{{#GENRE}}<span class="rounded-full border border-zinc-800 px-2 py-0.5 text-[11px] text-zinc-400">{{NAME}}</span>{{/GENRE}}</div>{{/GENRES}}
{{#SUMMARY}}<p class="mt-3 line-clamp-3 cursor-pointer text-sm leading-relaxed text-zinc-300 hover:text-zinc-100" title="Read the whole summary" data-full="{{SUMMARY_TEXT:pre_escape}}" onclick="openSummary(this)">{{SUMMARY_TEXT}}</p>{{/SUMMARY}}
</div>
</div>
{{#RESUME}}<div id="resume-bar" class="mt-5" data-server-chapter="{{RESUME_CHAPTER}}">
<a id="resume-link" href="/books/{{SLUG_PATH}}/chapters/{{RESUME_CHAPTER}}" data-hx-get="/books/{{SLUG_PATH}}/chapters/{{RESUME_CHAPTER}}" data-hx-target="#main-content" data-hx-swap="innerHTML" data-hx-push-url="true" class="flex flex-wrap items-center justify-center gap-x-2 rounded-xl bg-amber-500 px-4 py-3 font-semibold shadow hover:bg-amber-400"><span>▶ Resume — Chapter&nbsp;<span id="resume-chapter-num">{{RESUME_CHAPTER}}</span></span><span id="resume-place" class="text-sm font-medium"></span>{{#RESUME_DEVICE}}<span class="text-xs font-normal">({{DEVICE}})</span>{{/RESUME_DEVICE}}</a>
</div>{{/RESUME}}{{#NO_RESUME}}<div id="resume-bar" class="mt-5 hidden">
<a id="resume-link" href="/books/{{SLUG_PATH}}" data-hx-target="#main-content" data-hx-swap="innerHTML" data-hx-push-url="true" class="flex flex-wrap items-center justify-center gap-x-2 rounded-xl bg-amber-500 px-4 py-3 font-semibold shadow hover:bg-amber-400"><span>▶ Resume — Chapter&nbsp;<span id="resume-chapter-num"></span></span><span id="resume-place" class="text-sm font-medium"></span></a>
</div>{{/NO_RESUME}}
{{#FIRST}}<div id="start-bar" class="mt-5 hidden">
<a href="/books/{{SLUG_PATH}}/chapters/{{FIRST_CHAPTER}}" data-hx-get="/books/{{SLUG_PATH}}/chapters/{{FIRST_CHAPTER}}" data-hx-target="#main-content" data-hx-swap="innerHTML" data-hx-push-url="true" class="flex items-center justify-center rounded-xl bg-amber-500 px-4 py-3 font-semibold shadow hover:bg-amber-400">▶ Start reading — Chapter {{FIRST_CHAPTER}}</a>
</div>{{/FIRST}}
{{#LATEST}}<div id="latest-bar" class="mt-3 hidden">
<a href="/books/{{SLUG_PATH}}/chapters/{{LAST_CHAPTER}}" data-hx-get="/books/{{SLUG_PATH}}/chapters/{{LAST_CHAPTER}}" data-hx-target="#main-content" data-hx-swap="innerHTML" data-hx-push-url="true" class="flex items-center justify-center rounded-xl border border-zinc-700 bg-zinc-900 px-4 py-3 font-medium text-zinc-200 hover:bg-zinc-800">↓ Latest — Chapter {{LAST_CHAPTER}}</a>
</div>{{/LATEST}}
<div class="mb-3 mt-8 flex flex-wrap items-center justify-between gap-3"><h2 class="text-lg font-semibold text-zinc-200">Chapters</h2>
{{#FIRST}}<form id="book-jump" class="flex items-center gap-2" onsubmit="return jumpFromBook(this)"><label for="book-jump-n" class="text-sm text-zinc-300">Go to chapter</label><input id="book-jump-n" name="n" type="number" inputmode="numeric" min="1" required class="h-11 w-24 rounded-lg border border-zinc-700 bg-zinc-900 px-3 text-base text-zinc-100 focus:border-amber-500 focus:outline-none"><button type="submit" class="h-11 rounded-lg bg-amber-500 px-4 font-semibold hover:bg-amber-400">Go</button></form>{{/FIRST}}
</div>
<p id="book-jump-note" class="mb-3 hidden text-sm text-red-300" role="alert"></p>
{{! The page links' after-request hook is removed with the links when the out-of-band swap replaces them, so the list marks the progress itself after every swap. }}<div id="chapter-list" data-hx-on--after-swap="applyProgress('{{SLUG:javascript_escape:h}}')" class="divide-y divide-zinc-800/80 overflow-hidden rounded-xl border border-zinc-800 bg-zinc-900/40">
{{>ROWS}}{{#NO_CHAPTERS}}<p class="px-4 py-8 text-center text-sm text-zinc-400">No chapters downloaded yet.</p>{{/NO_CHAPTERS}}
</div>
{{>PAGINATION}}
</div>
<script>(function () {
const SLUG = "{{SLUG}}";
{{BOOK_JS:none}}
})();</script>
