{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" class="bg-zinc-950 text-zinc-100">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<meta name="color-scheme" content="dark">
<title>{{TITLE}} — quillery</title>
{{HEAD_SCRIPTS:none}}
<style>
.prose p{margin-bottom:1em}
.prose h1,.prose h2,.prose h3,.prose h4{font-weight:700;margin:1.4em 0 .5em;line-height:1.25}
.prose h1{font-size:1.7rem}
.prose h2{font-size:1.4rem}
.prose h3{font-size:1.2rem}
.prose h4{font-size:1.05rem}
.prose em{font-style:italic}
.prose strong{font-weight:700}
.prose hr{border-color:#3f3f46;margin:2em 0}
.prose blockquote{border-left:3px solid #52525b;padding-left:1rem;color:#a1a1aa}
.prose ul{list-style:disc;padding-left:1.5em;margin-bottom:1em}
.prose ol{list-style:decimal;padding-left:1.5em;margin-bottom:1em}
.prose a{color:#fbbf24;text-decoration:underline}
.prose code{font-family:ui-monospace,monospace;font-size:.9em;background:#27272a;padding:.1em .3em;border-radius:.25rem}
.prose pre{background:#18181b;border:1px solid #27272a;padding:.75rem 1rem;border-radius:.5rem;overflow-x:auto;margin-bottom:1em}
.prose pre code{background:none;padding:0}
.prose table{border-collapse:collapse;margin-bottom:1em;display:block;overflow-x:auto}
.prose th,.prose td{border:1px solid #3f3f46;padding:.35em .7em}
.prose th{background:#18181b;font-weight:600}
</style>
</head>
<body class="min-h-screen">
