{{%AUTOESCAPE context="HTML"}}<style>
.book-card{content-visibility:auto;contain-intrinsic-size:auto 20rem;position:relative;display:flex;flex-direction:column;overflow:hidden;border-radius:.75rem;border:1px solid var(--color-zinc-800);background:var(--color-zinc-900);transition:border-color .15s,background-color .15s}
.book-card.hidden{display:none}
.book-card:hover{border-color:color-mix(in srgb,var(--color-amber-500) 60%,transparent);background:var(--color-zinc-800)}
.bk-cover{position:relative;display:flex;aspect-ratio:2/3;width:100%;align-items:center;justify-content:center;overflow:hidden;padding:.75rem;text-align:center;font-size:.875rem;font-weight:600;color:var(--color-zinc-400);background:linear-gradient(135deg,var(--color-zinc-800),var(--color-zinc-900))}
.bk-cover img{position:absolute;inset:0;width:100%;height:100%;object-fit:cover}
.book-card .card-text{display:flex;flex:1;flex-direction:column;gap:.25rem;padding:.75rem}
.book-card h3{display:-webkit-box;-webkit-line-clamp:2;-webkit-box-orient:vertical;overflow:hidden;font-size:.875rem;font-weight:600;line-height:1.35;color:var(--color-zinc-100)}
.book-card .card-text>p{overflow:hidden;text-overflow:ellipsis;white-space:nowrap;font-size:.75rem;color:var(--color-zinc-400)}
.book-card .card-text>p.chapter-progress-line{color:var(--color-amber-400);font-weight:500}
.bk-badges{margin-top:auto;display:flex;flex-wrap:wrap;gap:.25rem;padding-top:.25rem}
.bk-badges span{border-radius:.25rem;background:var(--color-zinc-800);padding:.125rem .375rem;font-size:10px;font-weight:500;color:var(--color-zinc-400)}
.bk-badges .bk-status{text-transform:uppercase;letter-spacing:.025em;color:var(--color-zinc-300)}
.bk-badges .bk-got{background:var(--color-emerald-950);color:var(--color-emerald-300)}
</style>
<div data-hx-history="false" class="max-w-6xl mx-auto px-4 sm:px-6 py-6 sm:py-8">
<header class="flex flex-wrap items-center justify-between gap-3">
<h1 class="text-2xl sm:text-3xl font-bold tracking-tight">quillery</h1>
<nav class="flex items-center gap-2">
<a href="/scrape" data-hx-get="/scrape" data-hx-target="#main-content" data-hx-swap="innerHTML" data-hx-push-url="true" class="rounded-lg bg-amber-500 px-3 py-2 text-sm font-semibold text-zinc-950 hover:bg-amber-400">+ Add</a>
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
</div>
<section id="available-section" class="mt-6">
<h2 id="available-heading" class="{{#NO_BOOKS}}hidden {{/NO_BOOKS}}mb-3 text-lg font-semibold text-zinc-200">Available</h2>
<div id="books-grid" class="grid grid-cols-2 gap-3 sm:grid-cols-3 sm:gap-4 md:grid-cols-4 lg:grid-cols-6">
{{#BOOKS}}<a href="/books/{{SLUG_PATH}}" data-hx-get="/books/{{SLUG_PATH}}" data-hx-target="#main-content" data-hx-swap="innerHTML" data-hx-push-url="true" data-slug="{{SLUG}}" data-filter="{{FILTER}}" class="book-card group">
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
