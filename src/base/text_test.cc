/*
 * Checks the text helpers against literal inputs and exact expected results, largely through
 * tables of cases looped over inside one test. Bytes outside ASCII are written as hex escapes, so
 * the input does not depend on the encoding of the source. The tests share no state and can run in
 * any order; a new edge case normally needs just another row.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace quillery {
namespace {

// White space of one, two and three bytes stands at both ends, so trimming must recognise whole
// characters from the back too: the trailing E2 80 83 is one blank, not three bytes to test
// singly. In the row with FF at both ends, the invalid byte stops the trim and the blanks inside
// it stay.
TEST(TextTest, TrimSpaceUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xC2\xA0Title\xC2\xA0", "Title"},                     // no-break space
      {"\xE3\x80\x80wide\xE2\x80\x83", "wide"},                // U+3000, U+2003
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},                      // U+2028, U+2029
      {"\xC2\x85x\xE1\x9A\x80", "x"},                          // U+0085, U+1680
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                      // zero-width space is not white space
      {"a\xC2\xA0\xC2\xA0" "b", "a\xC2\xA0\xC2\xA0" "b"},         // inner spaces kept
      {"\xFF x \xFF", "\xFF x \xFF"},                          // invalid bytes are not space
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

// The fields are views into the input. The literal outlives f; a temporary std::string passed here
// would leave them dangling.
TEST(TextTest, SplitFields) {
  auto f = SplitFields("  novel\xC2\xA0 top\tfeatured  ");
  // Asserted because the indexing below would read past the end of a shorter vector.
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], "novel");
  EXPECT_EQ(f[1], "top");
  EXPECT_EQ(f[2], "featured");
  EXPECT_TRUE(SplitFields(" \t ").empty());
}

// INT64_MIN has a magnitude one larger than INT64_MAX, so parsing the digits as a positive int64_t
// and negating afterwards would overflow on the lowest accepted value. One step beyond either
// limit gives nullopt rather than a clamped number.
TEST(TextTest, ParseDecimalInt) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-3", -3},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"0x10", std::nullopt},
      {"5.0", std::nullopt},
      {"abc", std::nullopt},
      {"--5", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // Arabic-Indic digit three
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDecimalInt(c.in), c.want) << c.in;
  // Zero and negative numbers are well-formed integers, yet ParsePositive gives nullopt for them
  // just as for malformed text.
  EXPECT_EQ(ParsePositive("0"), std::nullopt);
  EXPECT_EQ(ParsePositive("-3"), std::nullopt);
  EXPECT_EQ(ParsePositive("12"), 12);
}

// The comparison is exact, so "2e-1" must round to the same double as the literal 0.2. Digits may
// be absent on one side of the point but not both. The hexadecimal form needs its exponent:
// "0x1.8p0" is 1 + 8/16 = 1.5, while "0x1.8" is refused.
TEST(TextTest, ParseFiniteFloat) {
  struct Case {
    const char* in;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"1", 1.0},
      {"1.5", 1.5},
      {"+1.25", 1.25},
      {"-2", -2.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"2e-1", 0.2},
      {"1E3", 1000.0},
      {"0x1.8p0", 1.5},
      {"0", 0.0},
      {"", std::nullopt},
      {"+", std::nullopt},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1,5", std::nullopt},
      {"inf", std::nullopt},
      {"-Infinity", std::nullopt},
      {"NaN", std::nullopt},
      {"1e400", std::nullopt},
      {"0x1.8", std::nullopt},
      {"0x", std::nullopt},
      {"abc", std::nullopt},
      {"1.5x", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseFiniteFloat(c.in), c.want) << c.in;
}

TEST(TextTest, ToLowerIsUnicode) {
  EXPECT_EQ(ToLower("RUN"), "run");
  EXPECT_EQ(ToLower("Serve"), "serve");
  EXPECT_EQ(ToLower("\xC3\x89TAT"), "\xC3\xA9tat");        // ÉTAT
  // The lead byte changes as well as the second one: D0 A3 becomes D1 83. Lower-casing must
  // therefore work on code points, not on single bytes.
  EXPECT_EQ(ToLower("\xD0\x9F\xD0\xA3\xD0\xA1\xD0\x9A"), "\xD0\xBF\xD1\x83\xD1\x81\xD0\xBA");  // ПУСК
  // The literal is split because B is a hex digit and would otherwise be read as part of the \xFF
  // escape.
  EXPECT_EQ(ToLower("a\xFF" "B"), "a\xFF" "b");              // invalid byte kept
}

TEST(TextTest, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"help", "\"help\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xFF", "\"\\xff\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xC2\xA0", "\"\\u00a0\""},
      {"\xE2\x80\x8B", "\"\\u200b\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

// A failed decode still reports one byte consumed, which lets a caller step over the bad byte and
// go on.
TEST(TextTest, DecodeRuneRejectsBadSequences) {
  size_t len;
  EXPECT_EQ(DecodeRune("\xC0\x80", 0, &len), -1);          // overlong
  EXPECT_EQ(DecodeRune("\xED\xA0\x80", 0, &len), -1);      // surrogate
  EXPECT_EQ(DecodeRune("\xE2\x82", 0, &len), -1);          // truncated
  // Each call overwrites len, so this looks at the truncated sequence just above.
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(DecodeRune("\xE2\x82\xAC", 0, &len), 0x20AC);  // euro sign
  EXPECT_EQ(len, 3u);
}

}  // namespace
// An existing entity gets no special treatment: "&amp;" becomes "&amp;amp;". Escaping the same
// text twice therefore changes it.
TEST(TextTest, EscapeHTML) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"<a href=\"x\">Tom & Jerry's</a>", "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;"},
      {"&amp;", "&amp;amp;"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeHTML(c.in), c.want) << c.in;
}

// Empty input returns the starting value unchanged, which is kFNVOffset in hex.
TEST(FNV1aTest, KnownValuesAndContinuation) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "cbf29ce484222325"},
      {"a", "af63dc4c8601ec8c"},
      {"foobar", "85944171f73967e8"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex64(FNV1a(c.in)), c.want) << c.in;
  // A fingerprint taken piece by piece is the fingerprint of the whole.
  EXPECT_EQ(FNV1a("bar", FNV1a("foo")), FNV1a("foobar"));
  // Leading zeros are kept, so the text is 16 digits long even for zero.
  EXPECT_EQ(Hex64(0), "0000000000000000");
}

}  // namespace quillery
