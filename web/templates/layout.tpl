{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" class="bg-zinc-950 text-zinc-100" data-theme="dark">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<meta name="color-scheme" content="dark light">
<title>{{TITLE}} — quillery</title>
<link rel="icon" href="data:image/svg+xml,%3Csvg%20xmlns='http://www.w3.org/2000/svg'%20viewBox='0%200%2032%2032'%3E%3Crect%20width='32'%20height='32'%20rx='7'%20fill='%23f59e0b'/%3E%3Cpath%20d='M22.5%205.5c-6%201.5-11%207-12.5%2015l-1.5%206%202%20.5%201.6-4.6c4.4-.6%208.4-3.4%2010.4-8.4-2%20.6-3.6.6-5%20.2%202.6-1%204.4-3%205-8.7z'%20fill='%2309090b'/%3E%3C/svg%3E" type="image/svg+xml">
<script>{{APP_JS:none}}</script>
{{HEAD_SCRIPTS:none}}
<style>
{{THEME_CSS:none}}
.prose p{margin-bottom:1em}
.prose h1,.prose h2,.prose h3,.prose h4{font-weight:700;margin:1.4em 0 .5em;line-height:1.25}
.prose h1{font-size:1.7rem}
.prose h2{font-size:1.4rem}
.prose h3{font-size:1.2rem}
.prose h4{font-size:1.05rem}
.prose em{font-style:italic}
.prose strong{font-weight:700}
.prose hr{border-color:var(--color-zinc-700);margin:2em 0}
.prose blockquote{border-left:3px solid var(--color-zinc-600);padding-left:1rem;color:var(--color-zinc-400)}
.prose ul{list-style:disc;padding-left:1.5em;margin-bottom:1em}
.prose ol{list-style:decimal;padding-left:1.5em;margin-bottom:1em}
.prose a{color:var(--color-amber-400);text-decoration:underline}
.prose code{font-family:ui-monospace,monospace;font-size:.9em;background:var(--color-zinc-800);padding:.1em .3em;border-radius:.25rem}
.prose pre{background:var(--color-zinc-900);border:1px solid var(--color-zinc-800);padding:.75rem 1rem;border-radius:.5rem;overflow-x:auto;margin-bottom:1em}
.prose pre code{background:none;padding:0}
.prose table{border-collapse:collapse;margin-bottom:1em;display:block;overflow-x:auto}
.prose th,.prose td{border:1px solid var(--color-zinc-700);padding:.35em .7em}
.prose th{background:var(--color-zinc-900);font-weight:600}
</style>
</head>
<body class="min-h-screen">
<a href="#main-content" class="skip-link">Skip to content</a>
