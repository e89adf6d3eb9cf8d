{{%AUTOESCAPE context="HTML"}}<div data-hx-history="false" class="max-w-6xl mx-auto px-4 sm:px-6 py-6 sm:py-8">
<header class="flex flex-wrap items-center justify-between gap-3">
<h1 class="text-2xl sm:text-3xl font-bold tracking-tight">quillery</h1>
<nav class="flex items-center gap-2">
<a href="/scrape" data-hx-get="/scrape" data-hx-target="#main-content" data-hx-swap="innerHTML" data-hx-push-url="true" class="rounded-lg bg-amber-500 px-3 py-2 text-sm font-semibold text-zinc-950 hover:bg-amber-400">+ Add</a>
<a href="/updates" data-hx-get="/updates" data-hx-target="#main-content" data-hx-swap="innerHTML" data-hx-push-url="true" class="rounded-lg border border-zinc-700 px-3 py-2 text-sm font-medium text-zinc-200 hover:bg-zinc-800">Updates</a>
<a href="/ranking" data-hx-get="/ranking" data-hx-target="#main-content" data-hx-swap="innerHTML" data-hx-push-url="true" class="rounded-lg border border-zinc-700 px-3 py-2 text-sm font-medium text-zinc-200 hover:bg-zinc-800">Browse Rankings</a>
</nav>
</header>
<p class="mt-1 text-sm text-zinc-400">{{BOOK_COUNT}} book{{BOOK_PLURAL}} on disk</p>
<section id="continue-reading-section" class="hidden mt-8">
<h2 class="mb-3 text-lg font-semibold text-zinc-200">Continue reading</h2>
<div id="continue-reading-grid" class="grid grid-cols-2 gap-3 sm:grid-cols-3 sm:gap-4 md:grid-cols-4 lg:grid-cols-6"></div>
</section>
<div class="mt-8 flex items-center gap-3">
<input id="filter-input" type="search" placeholder="Filter by title, author, genre…" autocomplete="off" spellcheck="false" class="w-full rounded-lg border border-zinc-700 bg-zinc-900 px-3 py-2 text-base text-zinc-100 placeholder-zinc-400 focus:border-amber-500 focus:outline-none sm:max-w-md">
<span id="filter-count" class="hidden whitespace-nowrap text-sm text-zinc-400"></span>
<label for="sort-select" class="sr-only">Sort books by</label>
<select id="sort-select" class="shrink-0 rounded-lg border border-zinc-700 bg-zinc-900 px-2 py-2 text-sm text-zinc-100 focus:border-amber-500 focus:outline-none">
<option value="title">Title</option>
<option value="updated">Last updated</option>
<option value="read">Last read</option>
</select>
</div>
<section id="available-section" class="mt-6">
<h2 id="available-heading" class="{{#NO_BOOKS}}hidden {{/NO_BOOKS}}mb-3 text-lg font-semibold text-zinc-200">Available</h2>
<div id="books-grid" class="grid grid-cols-2 gap-3 sm:grid-cols-3 sm:gap-4 md:grid-cols-4 lg:grid-cols-6">
{{#BOOKS}}<a href="/books/{{SLUG_PATH}}" data-hx-get="/books/{{SLUG_PATH}}" data-hx-target="#main-content" data-hx-swap="innerHTML" data-hx-push-url="true" data-slug="{{SLUG}}" data-filter="{{FILTER}}" data-updated="{{UPDATED}}" data-downloaded="{{DOWNLOADED_N}}" class="book-card group">
<div class="bk-cover">{{TITLE}}{{#COVER}}<img src="{{COVER_URL}}" alt="" loading="lazy" referrerpolicy="no-referrer" onerror="this.remove()">{{/COVER}}</div>
<div class="card-text"><h3>{{TITLE}}</h3>{{#AUTHOR}}<p>{{AUTHOR_NAME}}</p>{{/AUTHOR}}
<div class="bk-badges">{{#STATUS}}<span class="bk-status">{{STATUS_TEXT}}</span>{{/STATUS}}{{#TOTAL}}<span>{{TOTAL_CHAPTERS}} ch</span>{{/TOTAL}}{{#DOWNLOADED}}<span class="bk-got">{{DOWNLOADED_COUNT}} downloaded</span>{{/DOWNLOADED}}</div>
</div>
</a>
{{/BOOKS}}{{#NO_BOOKS}}<p class="col-span-full rounded-xl border border-dashed border-zinc-800 px-4 py-10 text-center text-zinc-400">No books scraped yet.</p>{{/NO_BOOKS}}
</div>
</section>
</div>
<script>(function () {
{{HOME_JS:none}}
})();</script>
