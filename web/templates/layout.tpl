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
</head>
<body class="min-h-screen">
<a href="#main-content" class="skip-link">Skip to content</a>
