// Strings and the form YAMLWriter gives them after "v: ", shared by the
// writer's tests (the style and the read-back) and the fast reader's (every
// one written into documents the fast reader must read as yaml-cpp does).
// Test code only.
#pragma once

#include <string>

namespace quillery {

struct StyleCase {
  std::string in;
  std::string want;  // the value as written after "v: "
};

// Every case is also read back through a YAML reader and must come back
// unchanged, as a scalar, in a mapping and in a sequence.
inline const StyleCase kStyleCases[] = {
    // Plain where nothing could misread it.
    {"Shadow Slave", "Shadow Slave"},
    {"Guiltythree", "Guiltythree"},
    {"Ongoing", "Ongoing"},
    {"https://novelfire.net/book/shadow-slave", "https://novelfire.net/book/shadow-slave"},
    {"/images/cover.jpg", "/images/cover.jpg"},
    {"a:b", "a:b"},
    {"a#b", "a#b"},
    {"-x", "-x"},
    {"x-", "x-"},
    {"1st Love", "1st Love"},
    {"Chapter 1: Dawn", "\"Chapter 1: Dawn\""},
    {":x", ":x"},
    {"?x", "?x"},
    {"a - b", "a - b"},
    {"Ação e Ficção", "Ação e Ficção"},
    {"剑来", "剑来"},
    {"it's", "it's"},
    {"say \"hi\"", "say \"hi\""},
    {"a [b] {c}, d", "a [b] {c}, d"},
    {"nothing", "nothing"},
    {"yesterday", "yesterday"},
    // Quoted: empty, other types, indicators, blanks at the ends.
    {"", "\"\""},
    {"yes", "\"yes\""},
    {"No", "\"No\""},
    {"on", "\"on\""},
    {"true", "\"true\""},
    {"FALSE", "\"FALSE\""},
    {"null", "\"null\""},
    {"~", "\"~\""},
    {"123", "\"123\""},
    {"-7", "\"-7\""},
    {"+1", "\"+1\""},
    {"0x1F", "\"0x1F\""},
    {"0o17", "\"0o17\""},
    {"017", "\"017\""},
    {"1_000", "\"1_000\""},
    {"1.5", "\"1.5\""},
    {"1.2.3", "\"1.2.3\""},
    {".5", "\".5\""},
    {"1e5", "\"1e5\""},
    {".inf", "\".inf\""},
    {"-.Inf", "\"-.Inf\""},
    {".NaN", "\".NaN\""},
    {"1:20", "\"1:20\""},
    {"2024-01-05", "\"2024-01-05\""},
    {"<<", "\"<<\""},
    {"=", "\"=\""},
    {"a: b", "\"a: b\""},
    {"key:", "\"key:\""},
    {"- x", "\"- x\""},
    {"-", "\"-\""},
    {"? x", "\"? x\""},
    {": x", "\": x\""},
    {"#x", "\"#x\""},
    {"x #y", "\"x #y\""},
    {"&anchor", "\"&anchor\""},
    {"*alias", "\"*alias\""},
    {"!tag", "\"!tag\""},
    {"|", "\"|\""},
    {">folded", "\">folded\""},
    {"'single'", "\"'single'\""},
    {"\"double\"", "\"\\\"double\\\"\""},
    {"%YAML", "\"%YAML\""},
    {"@at", "\"@at\""},
    {"`tick`", "\"`tick`\""},
    {"[list]", "\"[list]\""},
    {"{map}", "\"{map}\""},
    {",comma", "\",comma\""},
    {"---", "\"---\""},
    {"...", "\"...\""},
    {" lead", "\" lead\""},
    {"trail ", "\"trail \""},
    {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},
    {"back\\slash", "back\\slash"},
    {"tab\there", "\"tab\\there\""},
    {"bell\x07", "\"bell\\x07\""},
    {"del\x7F", "\"del\\x7F\""},
    {"cr\rx", "\"cr\\rx\""},
    {"nel\xC2\x85x", "\"nel\\x85x\""},
    {"ls\xE2\x80\xA8x", "\"ls\\u2028x\""},
    {"bom\xEF\xBB\xBFx", "\"bom\\uFEFFx\""},
    // Several lines: a literal block when that keeps the text exact.
    {"one\ntwo", "|-\n  one\n  two"},
    {"one\ntwo\n", "|\n  one\n  two"},
    {"one\ntwo\n\n", "|+\n  one\n  two\n"},
    {"one\n\n  indented\n# not a comment\n- not an item",
     "|-\n  one\n\n    indented\n  # not a comment\n  - not an item"},
    {"Ação\n剑来", "|-\n  Ação\n  剑来"},
    // ... and quoted when it does not.
    {"\nleading break", "\"\\nleading break\""},
    {" leading blank\nx", "\" leading blank\\nx\""},
    {"trailing blank \nx", "\"trailing blank \\nx\""},
    {"x\nlast blank ", "\"x\\nlast blank \""},
    {"tab\tin\nlines", "\"tab\\tin\\nlines\""},
    {"crlf\r\nlines", "\"crlf\\r\\nlines\""},
};

}  // namespace quillery
