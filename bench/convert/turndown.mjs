// The peer of convert_bench: turndown with its GFM plugin, on the same
// chapter pages. Each round parses every page (with domino, turndown's own
// DOM for Node), finds its #content element and converts it, as quillery's
// chapter path does. Writes {seconds, rounds, bytes, markdown: {page: md}}
// as JSON to the output file; the first, untimed round warms the JIT.
//
//   node turndown.mjs <rounds> <output.json> <page.html>...
import { readFileSync, writeFileSync } from 'node:fs';
import { basename } from 'node:path';
import domino from '@mixmark-io/domino';
import TurndownService from 'turndown';
import turndownPluginGfm from 'turndown-plugin-gfm';

const [roundsArg, output, ...files] = process.argv.slice(2);
const rounds = Number(roundsArg);
const pages = files.map((f) => ({ name: basename(f), html: readFileSync(f, 'utf8') }));

const service = new TurndownService({
  headingStyle: 'atx',
  hr: '---',
  bulletListMarker: '-',
  codeBlockStyle: 'fenced',
  emDelimiter: '*',
  strongDelimiter: '**',
});
service.use(turndownPluginGfm.gfm);
service.remove(['script', 'style', 'noscript']);

function convert(html) {
  const doc = domino.createDocument(html);
  const content = doc.getElementById('content');
  return content ? service.turndown(content) : '';
}

const markdown = {};
for (const p of pages) markdown[p.name] = convert(p.html);
let bytes = 0;
for (const p of pages) bytes += Buffer.byteLength(p.html);
const start = process.hrtime.bigint();
let sink = 0;
for (let r = 0; r < rounds; r++) {
  for (const p of pages) sink += convert(p.html).length;
}
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
writeFileSync(output, JSON.stringify({ seconds, rounds, bytes: bytes * rounds, sink, markdown }));
