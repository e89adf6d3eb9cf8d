{{%AUTOESCAPE context="HTML"}}<div class="mx-auto max-w-4xl px-4 py-6 sm:px-6 sm:py-8">
<a href="/ranking" data-hx-get="/ranking" data-hx-target="#main-content" data-hx-swap="innerHTML" data-hx-push-url="true" class="text-sm text-zinc-400 hover:text-zinc-200">← Back to Rankings</a>
<h1 class="mt-4 text-2xl font-bold tracking-tight sm:text-3xl">Ranking Data</h1>
<pre id="ranking-json" class="mt-4 overflow-x-auto whitespace-pre-wrap break-words rounded-xl border border-zinc-800 bg-zinc-900 p-4 font-mono text-xs leading-relaxed text-zinc-300 sm:text-sm">{{JSON:pre_escape}}</pre>
</div>
