{{%AUTOESCAPE context="HTML"}}<div class="mx-auto max-w-sm px-4 py-10 sm:py-16">
<h1 class="text-2xl font-bold tracking-tight">quillery</h1>
<p class="mt-2 text-sm text-zinc-400">This library is protected by a password.</p>
<form method="post" action="/login" class="mt-6 flex flex-col gap-3">
<input type="hidden" name="next" value="{{NEXT}}">
<label for="login-password" class="text-sm font-medium text-zinc-300">Password</label>
<input id="login-password" type="password" name="password" required autofocus autocomplete="current-password" class="w-full rounded-lg border border-zinc-700 bg-zinc-900 px-3 py-2.5 text-base text-zinc-100 focus:border-amber-500 focus:outline-none">
{{#ERROR}}<p role="alert" class="text-sm text-red-300">{{MESSAGE}}</p>{{/ERROR}}
<button type="submit" class="rounded-lg bg-amber-500 px-5 py-2.5 font-semibold text-zinc-950 hover:bg-amber-400">Log in</button>
</form>
</div>
