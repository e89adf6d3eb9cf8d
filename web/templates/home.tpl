{{%AUTOESCAPE context="HTML"}}<div hx-history="false" class="max-w-6xl mx-auto px-4 sm:px-6 py-6 sm:py-8">
<header class="flex flex-wrap items-center justify-between gap-3">
<h1 class="text-2xl sm:text-3xl font-bold tracking-tight">quillery</h1>
<nav class="flex items-center gap-2">
<a href="/scrape" hx-get="/scrape" hx-target="#main-content" hx-swap="innerHTML" hx-push-url="true" class="rounded-lg bg-amber-500 px-3 py-2 text-sm font-semibold text-zinc-950 hover:bg-amber-400">+ Add</a>
<a href="/ranking" hx-get="/ranking" hx-target="#main-content" hx-swap="innerHTML" hx-push-url="true" class="rounded-lg border border-zinc-700 px-3 py-2 text-sm font-medium text-zinc-200 hover:bg-zinc-800">Browse Rankings</a>
</nav>
</header>
<p class="mt-1 text-sm text-zinc-400">{{BOOK_COUNT}} book{{BOOK_PLURAL}} on disk</p>
<section id="continue-reading-section" class="hidden mt-8">
<h2 class="mb-3 text-lg font-semibold text-zinc-200">Continue reading</h2>
<div id="continue-reading-grid" class="grid grid-cols-2 gap-3 sm:grid-cols-3 sm:gap-4 md:grid-cols-4 lg:grid-cols-6"></div>
</section>
<div class="mt-8 flex items-center gap-3">
<input id="filter-input" type="search" placeholder="Filter by title, author, genre…" autocomplete="off" spellcheck="false" class="w-full rounded-lg border border-zinc-700 bg-zinc-900 px-3 py-2 text-base text-zinc-100 placeholder-zinc-500 focus:border-amber-500 focus:outline-none sm:max-w-md">
<span id="filter-count" class="hidden whitespace-nowrap text-sm text-zinc-400"></span>
</div>
<section id="available-section" class="mt-6">
<h2 id="available-heading" class="{{#NO_BOOKS}}hidden {{/NO_BOOKS}}mb-3 text-lg font-semibold text-zinc-200">Available</h2>
<div id="books-grid" class="grid grid-cols-2 gap-3 sm:grid-cols-3 sm:gap-4 md:grid-cols-4 lg:grid-cols-6">
{{#BOOKS}}<a href="/books/{{SLUG_PATH}}" hx-get="/books/{{SLUG_PATH}}" hx-target="#main-content" hx-swap="innerHTML" hx-push-url="true" data-slug="{{SLUG}}" data-filter="{{FILTER}}" class="book-card group relative flex flex-col overflow-hidden rounded-xl border border-zinc-800 bg-zinc-900 transition hover:border-amber-500/60 hover:bg-zinc-800/60">
<div class="relative flex aspect-[2/3] w-full items-center justify-center overflow-hidden bg-gradient-to-br from-zinc-800 to-zinc-900 p-3 text-center text-sm font-semibold text-zinc-500">{{TITLE}}{{#COVER}}<img src="{{COVER_URL}}" alt="" loading="lazy" referrerpolicy="no-referrer" onerror="this.remove()" class="absolute inset-0 h-full w-full object-cover">{{/COVER}}</div>
<div class="card-text flex flex-1 flex-col gap-1 p-3">
<h3 class="line-clamp-2 text-sm font-semibold leading-snug text-zinc-100">{{TITLE}}</h3>
{{#AUTHOR}}<p class="truncate text-xs text-zinc-400">{{AUTHOR_NAME}}</p>{{/AUTHOR}}
<div class="mt-auto flex flex-wrap gap-1 pt-1">{{#STATUS}}<span class="rounded bg-zinc-800 px-1.5 py-0.5 text-[10px] font-medium uppercase tracking-wide text-zinc-300">{{STATUS_TEXT}}</span>{{/STATUS}}{{#TOTAL}}<span class="rounded bg-zinc-800 px-1.5 py-0.5 text-[10px] font-medium text-zinc-400">{{TOTAL_CHAPTERS}} ch</span>{{/TOTAL}}{{#DOWNLOADED}}<span class="rounded bg-emerald-950 px-1.5 py-0.5 text-[10px] font-medium text-emerald-300">{{DOWNLOADED_COUNT}} downloaded</span>{{/DOWNLOADED}}</div>
</div>
</a>
{{/BOOKS}}{{#NO_BOOKS}}<p class="col-span-full rounded-xl border border-dashed border-zinc-800 px-4 py-10 text-center text-zinc-400">No books scraped yet.</p>{{/NO_BOOKS}}
</div>
</section>
</div>
<script>(function () {
{{HOME_JS:none}}
})();</script>
