// How the Markdown renderer writes strings into markup: text and attribute
// values escaped (& < > " as entities), typographic punctuation as entities
// in either of the renderer's forms, characters XML does not allow replaced
// in the XHTML form, and link and image addresses percent-encoded with the
// dangerous ones left empty. The typographic rules themselves (which quotes
// curl, "--" and "...") are cmark's smart punctuation at parse time; here the
// nine characters it gives, and "<<" and ">>" as guillemets, are written.
//
// Used by the renderer (markdown_render.cc). Pure functions over their
// arguments; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace quillery::markdown::markdown_internal {

// Appends s escaped to *out; xml selects the XHTML form (numeric character
// references, and U+FFFD for C0 controls other than tab, line feed and
// carriage return and for U+FFFE and U+FFFF). typographic writes the nine
// typographic characters, and "<<" and ">>", as entities. With held, a final
// "<" or ">" that pairs with nothing in s is not written but stored there,
// for the caller to pair with what follows.
void AppendEscaped(std::string* out, std::string_view s, bool xml, bool typographic,
                   char* held = nullptr);

// The entity of the guillemet that "<<" (c '<') or ">>" (c '>') becomes.
std::string_view Guillemet(char c, bool xml);

// Appends a link or image address to *out, percent-encoded the way cmark
// does: reserved characters stay (they keep their meaning), & and ' become
// entities, the rest is %XX. A javascript:, vbscript: or file: address, or a
// data: address other than a PNG, GIF, JPEG or WebP image (letter case
// ignored), is written as nothing.
void AppendHref(std::string* out, std::string_view url);

}  // namespace quillery::markdown::markdown_internal
