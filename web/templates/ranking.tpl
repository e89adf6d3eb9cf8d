{{%AUTOESCAPE context="HTML"}}<div data-hx-history="false" class="mx-auto max-w-6xl px-4 py-6 sm:px-6 sm:py-8">
<div id="cover-zoom-overlay" class="fixed inset-0 z-50 hidden cursor-zoom-out items-center justify-center bg-black/85 p-4"></div>
<a href="/" data-hx-get="/" data-hx-target="#main-content" data-hx-swap="innerHTML" data-hx-push-url="true" class="text-sm text-zinc-400 hover:text-zinc-200">← All books</a>
<div class="mt-4 flex flex-wrap items-start justify-between gap-x-4 gap-y-2">
<div class="min-w-0">
<h1 class="text-2xl font-bold tracking-tight sm:text-3xl">Novel Rankings</h1>
<p class="mt-1 text-sm text-zinc-400">Top novels from {{SITE_HOST}}</p>
{{#CACHED}}<p class="mt-0.5 text-xs text-zinc-400">Cached {{CACHED_AT}}</p>{{/CACHED}}
</div>
<a href="/ranking/view" data-hx-get="/ranking/view" data-hx-target="#main-content" data-hx-swap="innerHTML" data-hx-push-url="true" class="shrink-0 rounded-lg border border-zinc-700 px-3 py-1.5 text-sm font-medium text-zinc-300 hover:bg-zinc-800">View Markdown</a>
</div>
<div id="ranking-refresh-status" class="mt-4 empty:hidden" aria-live="polite"></div>
<div class="mt-5">
<input id="ranking-filter" type="search" placeholder="Filter by title, author…" autocomplete="off" spellcheck="false" autocapitalize="off" class="w-full rounded-lg border border-zinc-700 bg-zinc-900 px-3 py-2 text-base text-zinc-100 placeholder-zinc-400 focus:border-amber-500 focus:outline-none sm:max-w-md">
</div>
<div id="ranking-facets" class="mt-3 space-y-2 text-sm wrap-anywhere">
{{#STATUSES}}<div class="flex flex-wrap items-center gap-1.5"><span class="w-14 shrink-0 text-xs font-medium uppercase tracking-wide text-zinc-400">Status</span>{{#STATUS}}<button type="button" class="facet-btn rounded-full border border-zinc-700 px-2.5 py-1 text-xs text-zinc-300 hover:bg-zinc-800" data-facet="status" data-value="{{VALUE}}" aria-pressed="false">{{VALUE}}</button>{{/STATUS}}</div>
{{/STATUSES}}{{#GENRES}}<div class="flex flex-wrap items-center gap-1.5"><span class="w-14 shrink-0 text-xs font-medium uppercase tracking-wide text-zinc-400">Genre</span>{{#GENRE}}<button type="button" class="facet-btn rounded-full border border-zinc-700 px-2.5 py-1 text-xs text-zinc-300 hover:bg-zinc-800" data-facet="genre" data-value="{{VALUE}}" aria-pressed="false">{{VALUE}}</button>{{/GENRE}}</div>
{{/GENRES}}<div class="flex flex-wrap items-center gap-1.5"><span class="w-14 shrink-0 text-xs font-medium uppercase tracking-wide text-zinc-400">Library</span><button type="button" class="facet-btn rounded-full border border-zinc-700 px-2.5 py-1 text-xs text-zinc-300 hover:bg-zinc-800" data-facet="local" data-value="1" aria-pressed="false">In library</button><button type="button" id="ranking-clear-filters" class="hidden rounded-full px-2.5 py-1 text-xs font-medium text-zinc-400 hover:bg-zinc-800 hover:text-zinc-100">✕ Clear filters</button></div>
<p id="ranking-filter-count" class="hidden text-sm text-zinc-400"></p>
</div>
{{#PAGINATION}}<div id="ranking-pagination" class="mt-4 text-sm">
<nav aria-label="Ranking pages" class="flex flex-wrap items-center gap-1"><span class="mr-1 text-zinc-400">Page:</span>
{{#DISPLAY}}{{#GAP}}<span class="px-1 text-zinc-400">…</span>{{/GAP}}{{#CURRENT}}<span aria-current="page" class="rounded-md bg-amber-500 px-2.5 py-1 font-semibold text-zinc-950">{{NUM}}</span>{{/CURRENT}}{{#LINK}}<a href="/ranking?page={{NUM}}" data-hx-get="/ranking?page={{NUM}}" data-hx-target="#main-content" data-hx-swap="innerHTML" data-hx-push-url="true" class="rounded-md px-2.5 py-1 text-zinc-300 hover:bg-zinc-800 hover:text-zinc-100">{{NUM}}</a>{{/LINK}}
{{/DISPLAY}}</nav>
<p class="mt-1 text-xs text-zinc-400">Showing {{TOTAL_ITEMS}} cached novels · page {{CURRENT_PAGE}} of {{TOTAL_PAGES}}</p>
</div>
{{/PAGINATION}}<details class="mt-4 rounded-xl border border-zinc-800 bg-zinc-900/50 text-sm">
<summary class="cursor-pointer select-none px-4 py-2.5 font-medium text-zinc-300 hover:text-zinc-100">Fetch more from {{SITE_HOST}}</summary>
<div class="border-t border-zinc-800 px-4 py-3">
<div class="flex flex-wrap items-center gap-1.5"><span class="mr-1 basis-full text-zinc-400 sm:basis-auto">Fetch up to page:</span>
{{#FETCH}}{{#GAP}}<span class="px-1 text-zinc-400">…</span>{{/GAP}}{{#LINK}}<form data-hx-post="/ranking/refresh" data-hx-target="#ranking-refresh-status" data-hx-swap="innerHTML" class="inline"><input type="hidden" name="pages" value="{{NUM}}"><button type="submit" class="min-w-9 rounded-md border border-zinc-700 px-2.5 py-1 text-zinc-200 hover:border-amber-500 hover:text-amber-300">{{NUM}}</button></form>{{/LINK}}
{{/FETCH}}</div>
<p class="mt-2 text-xs text-zinc-400">Each page ≈ 20 novels from <a href="{{SITE_RANKING_URL}}" target="_blank" rel="noopener noreferrer" class="text-amber-400 hover:underline">{{SITE_HOST}} popular</a></p>
</div>
</details>
<h2 class="sr-only">Novels</h2>
<div id="ranking-grid" class="mt-5 grid grid-cols-2 gap-3 sm:grid-cols-3 sm:gap-4 md:grid-cols-4 lg:grid-cols-6">
{{#BOOKS}}{{#LOCAL}}<div data-slug="{{SLUG}}" data-filter="{{FILTER}}" data-status="{{STATUS_VALUE}}" data-genres="{{GENRES_VALUE}}" data-local="{{LOCAL_VALUE}}" class="ranking-local-card group relative flex flex-col overflow-hidden rounded-xl border border-teal-700/70 bg-teal-950/40 wrap-anywhere transition hover:border-teal-500"><a href="/books/{{SLUG_PATH}}" data-hx-get="/books/{{SLUG_PATH}}" data-hx-target="#main-content" data-hx-swap="innerHTML" data-hx-push-url="true" class="flex flex-1 flex-col">{{/LOCAL}}{{#OTHER}}<div data-slug="{{SLUG}}" data-filter="{{FILTER}}" data-status="{{STATUS_VALUE}}" data-genres="{{GENRES_VALUE}}" data-local="{{LOCAL_VALUE}}"{{#SCRAPABLE}} data-scrape-url="{{SOURCE_URL}}"{{/SCRAPABLE}} class="ranking-card group relative flex flex-col overflow-hidden rounded-xl border border-zinc-800 bg-zinc-900 wrap-anywhere transition hover:border-zinc-600{{#SCRAPABLE}} cursor-pointer{{/SCRAPABLE}}">{{/OTHER}}
<div class="relative flex aspect-[2/3] w-full items-center justify-center overflow-hidden bg-gradient-to-br from-zinc-800 to-zinc-900 p-3 text-center text-sm font-semibold text-zinc-400">{{TITLE}}{{#COVER}}<img src="{{COVER_URL}}" alt="" loading="lazy" referrerpolicy="no-referrer" onerror="this.remove()" class="ranking-cover absolute inset-0 h-full w-full cursor-zoom-in object-cover">{{/COVER}}{{#RANK}}<span class="absolute left-1.5 top-1.5 rounded bg-zinc-950/85 px-1.5 py-0.5 text-xs font-bold text-amber-400">#{{RANK_NUM}}</span>{{/RANK}}{{#OTHER_SOURCE}}<button type="button" data-source-url="{{SOURCE_URL}}" title="Open on the source site" aria-label="Open on the source site" class="ranking-source absolute right-1.5 top-1.5 flex h-7 w-7 items-center justify-center rounded-full bg-zinc-950/85 text-sm text-zinc-200 hover:bg-zinc-800">↗</button>{{/OTHER_SOURCE}}{{#SCRAPABLE}}<span class="scrape-hint absolute inset-x-0 bottom-0 hidden bg-amber-500 px-2 py-1.5 text-center text-xs font-semibold text-zinc-950">Click again to scrape</span>{{/SCRAPABLE}}</div>
<div class="flex flex-1 flex-col gap-1 p-3"><h3 class="line-clamp-2 text-sm font-semibold leading-snug text-zinc-100">{{TITLE}}</h3>{{#AUTHOR}}<p class="truncate text-xs text-zinc-400">{{AUTHOR_NAME}}</p>{{/AUTHOR}}<div class="mt-auto flex flex-wrap gap-1 pt-1">{{#LOCAL}}<span class="rounded bg-teal-900/80 px-1.5 py-0.5 text-[10px] font-semibold uppercase tracking-wide text-teal-200">In library</span>{{/LOCAL}}{{#STATUS}}<span class="rounded bg-zinc-800 px-1.5 py-0.5 text-[10px] font-medium uppercase tracking-wide text-zinc-300">{{STATUS_TEXT}}</span>{{/STATUS}}{{#GENRE}}<span class="rounded-full border border-zinc-700/80 px-1.5 py-0.5 text-[10px] text-zinc-400">{{NAME}}</span>{{/GENRE}}</div></div>
{{#LOCAL}}</a>{{/LOCAL}}{{#LOCAL_SOURCE}}<button type="button" data-source-url="{{SOURCE_URL}}" title="Open on the source site" class="ranking-source absolute right-1.5 top-1.5 flex h-7 items-center rounded bg-zinc-950/85 px-2 text-xs font-medium text-zinc-200 hover:bg-zinc-800">Source</button>{{/LOCAL_SOURCE}}</div>
{{/BOOKS}}{{#NO_BOOKS}}<p class="col-span-full rounded-xl border border-dashed border-zinc-800 px-4 py-10 text-center text-zinc-400">No ranking data. Use the page buttons above to fetch from {{SITE_HOST}}.</p>{{/NO_BOOKS}}
</div>
</div>
<script>(function () {
const ALL_ITEMS = {{ALL_ITEMS_JSON:none}};
{{RANKING_JS:none}}
})();</script>
