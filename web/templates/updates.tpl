{{%AUTOESCAPE context="HTML"}}<div data-hx-history="false" class="max-w-4xl mx-auto px-4 sm:px-6 py-6 sm:py-8">
<header class="flex flex-wrap items-center justify-between gap-3">
<h1 class="text-2xl sm:text-3xl font-bold tracking-tight">Updates</h1>
<a href="/" data-hx-get="/" data-hx-target="#main-content" data-hx-swap="innerHTML" data-hx-push-url="true" class="rounded-lg border border-zinc-700 px-3 py-2 text-sm font-medium text-zinc-200 hover:bg-zinc-800">Library</a>
</header>
<section class="mt-4 flex flex-wrap items-center gap-x-6 gap-y-3 text-sm text-zinc-400">
<p id="last-check">Last check: {{#LAST_CHECK}}<time datetime="{{LAST_ISO}}">{{LAST_TEXT}}</time>{{/LAST_CHECK}}{{#NEVER_CHECKED}}never{{/NEVER_CHECKED}}</p>
<p id="next-check">Next check: {{#NEXT_CHECK}}<time datetime="{{NEXT_ISO}}">{{NEXT_TEXT}}</time>{{/NEXT_CHECK}}{{#CHECKS_OFF}}off (SCRAPER_UPDATE_INTERVAL is 0){{/CHECKS_OFF}}</p>
</section>
<div class="mt-4 flex flex-wrap items-center gap-3">
<button id="check-now" type="button" data-hx-post="/ui/updates/check" data-hx-target="#update-status" data-hx-swap="innerHTML" class="rounded-lg bg-amber-500 px-3 py-2 text-sm font-semibold text-zinc-950 hover:bg-amber-400">Check now</button>
<div id="update-status" role="status" aria-live="polite">{{STATUS_PILL:none}}</div>
</div>
{{#FAILED_SECTION}}<section id="failed-checks" class="mt-8">
<h2 class="mb-3 text-lg font-semibold text-zinc-200">Last check failed for</h2>
<ul class="space-y-2">
{{#FAILED}}<li class="rounded-lg border border-red-900 bg-zinc-900 px-3 py-2"><p class="text-sm font-semibold text-zinc-100">{{#LINK}}<a href="/books/{{SLUG_PATH}}" data-hx-get="/books/{{SLUG_PATH}}" data-hx-target="#main-content" data-hx-swap="innerHTML" data-hx-push-url="true" class="hover:text-amber-400">{{/LINK}}{{TITLE}}{{#LINK}}</a>{{/LINK}}</p><p class="mt-1 break-words text-xs text-red-300">{{ERROR}}</p></li>
{{/FAILED}}</ul>
</section>{{/FAILED_SECTION}}
{{#DAYS}}<section class="update-day mt-8">
<h2 class="mb-3 text-lg font-semibold text-zinc-200">{{DAY}}</h2>
<ul class="space-y-2">
{{#ENTRIES}}<li><a href="/books/{{SLUG_PATH}}/chapters/{{FIRST}}" data-hx-get="/books/{{SLUG_PATH}}/chapters/{{FIRST}}" data-hx-target="#main-content" data-hx-swap="innerHTML" data-hx-push-url="true" class="update-entry flex items-center gap-3 rounded-lg border border-zinc-800 bg-zinc-900 p-2 hover:border-amber-500 hover:bg-zinc-800">
<span class="relative flex h-16 w-11 shrink-0 items-center justify-center overflow-hidden rounded bg-zinc-800 text-xs text-zinc-400">{{#COVER}}<img src="{{COVER_URL}}" alt="" loading="lazy" class="absolute inset-0 h-full w-full object-cover" onerror="this.remove()">{{/COVER}}</span>
<span class="min-w-0"><span class="block truncate text-sm font-semibold text-zinc-100">{{TITLE}}</span><span class="block text-xs text-zinc-400">{{CHAPTERS_TEXT}}</span></span>
</a></li>
{{/ENTRIES}}</ul>
</section>{{/DAYS}}
{{#NO_UPDATES}}<p class="mt-8 rounded-xl border border-dashed border-zinc-800 px-4 py-10 text-center text-zinc-400">No new chapters yet. Checks look for new chapters of every book that is not finished.</p>{{/NO_UPDATES}}
</div>
