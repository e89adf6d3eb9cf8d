{{%AUTOESCAPE context="HTML"}}<div class="mx-auto max-w-2xl px-4 py-16 text-center sm:py-24">
<p class="text-sm font-semibold tracking-wide text-amber-400">Error {{STATUS}}</p>
<h1 class="mt-2 text-3xl font-bold tracking-tight text-zinc-50 sm:text-4xl">{{HEADING}}</h1>
<p class="mt-4 break-words text-zinc-300">{{MESSAGE}}</p>
<a href="/" class="mt-8 inline-flex min-h-11 items-center justify-center rounded-lg bg-amber-500 px-5 py-2.5 font-semibold hover:bg-amber-400">Back to the library</a>
</div>
