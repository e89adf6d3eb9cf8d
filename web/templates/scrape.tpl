{{%AUTOESCAPE context="HTML"}}<div class="mx-auto max-w-2xl px-4 py-6 sm:px-6 sm:py-8">
<a href="/" data-hx-get="/" data-hx-target="#main-content" data-hx-swap="innerHTML" data-hx-push-url="true" class="text-sm text-zinc-400 hover:text-zinc-200">← All books</a>
<h1 class="mt-4 text-2xl font-bold tracking-tight sm:text-3xl">Add a book</h1>
<p class="mt-2 text-sm text-zinc-400">Search the rankings by title, author or genre, or paste the address of a book page from the source site.</p>
<form id="scrape-form" data-hx-post="/ui/scrape/book" data-hx-target="#scrape-status" data-hx-swap="innerHTML" class="mt-6 flex flex-col gap-3 sm:flex-row">
<div id="scrape-search-wrap" class="relative flex-1">
<input id="scrape-search" type="text" placeholder="Search rankings or paste a URL…" autocomplete="off" spellcheck="false" autocapitalize="off" class="w-full rounded-lg border border-zinc-700 bg-zinc-900 px-3 py-2.5 text-base text-zinc-100 placeholder-zinc-400 focus:border-amber-500 focus:outline-none">
<input id="scrape-url" type="url" name="url" required hidden>
<div id="scrape-dropdown" class="absolute left-0 right-0 top-full z-30 mt-1 hidden max-h-96 overflow-y-auto rounded-lg border border-zinc-700 bg-zinc-900 shadow-2xl" role="listbox"></div>
</div>
<button type="submit" class="rounded-lg bg-amber-500 px-5 py-2.5 font-semibold text-zinc-950 hover:bg-amber-400">Scrape</button>
</form>
<div id="scrape-status" class="mt-4" aria-live="polite"></div>
</div>
<script>(function () {
const RANKING = {{RANKING_JSON:none}};
{{SCRAPE_JS:none}}
})();</script>
