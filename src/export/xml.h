// Text for the XML documents the server writes (OPDS feeds, EPUB documents).
// Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quillery::exports {

// s as XML character data or an attribute value in double or single quotes:
// & < > " ' as &amp; &lt; &gt; &quot; &apos;. Characters XML 1.0 does not
// allow (C0 controls other than tab, line feed and carriage return, U+FFFE,
// U+FFFF) and bytes that are not UTF-8 become U+FFFD, so that any text
// keeps the document well-formed.
std::string XmlEscape(std::string_view s);

// The time in UTC as "2025-03-05T14:07:05Z" (Atom dates, EPUB's
// dcterms:modified).
std::string XmlTime(std::chrono::system_clock::time_point t);

}  // namespace quillery::exports
