/*
 * Checks URL parsing, resolution, writing and escaping through literal text. Most resolution rows
 * go through all three stages: both strings are parsed, resolved and written out, so a wrong
 * result may come from any of them. The later tests look at single parts, such as the decoded path
 * or the pieces of an authority, to narrow a failure down.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace quillery {
namespace {

std::string resolve(const std::string& base, const std::string& ref) {
  auto b = ParseURL(base);
  auto r = ParseURL(ref);
  // A parse failure becomes a marker that matches no expected value, so the row fails with a
  // readable message instead of reading an empty Result.
  if (!b || !r) return "<error>";
  return ResolveReference(*b, *r).String();
}

// For "../g", the base path "/b/c/d;p" first merges to "/b/c/../g" and then shrinks to "/b/g". The
// last two rows show that a written "%20" is kept while a bare blank is escaped to the same form.
TEST(URLTest, ResolveReference) {
  struct Case {
    std::string base, ref, want;
  } cases[] = {
      {"https://novelfire.net", "/book/x", "https://novelfire.net/book/x"},
      {"https://novelfire.net", "book/x", "https://novelfire.net/book/x"},
      {"https://novelfire.net", "", "https://novelfire.net"},
      {"https://novelfire.net", "?page=2", "https://novelfire.net?page=2"},
      {"https://novelfire.net", "//cdn.example/a.jpg", "https://cdn.example/a.jpg"},
      {"https://novelfire.net", "/a/./b/../c", "https://novelfire.net/a/c"},
      {"https://novelfire.net", "/a/b/..", "https://novelfire.net/a/"},
      {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "../g", "http://a/b/g"},
      {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
      {"http://a/b/c/d;p?q", "g?y#s", "http://a/b/c/g?y#s"},
      {"http://a/b/c/d;p?q", ".", "http://a/b/c/"},
      {"https://x", "/book/a%20b", "https://x/book/a%20b"},
      {"https://x", "/book/a b", "https://x/book/a%20b"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.base, c.ref), c.want) << c.base << " + " << c.ref;
}

// The inputs fail at different steps. "1http:x" cannot start a scheme with a digit and so trips
// the colon rule, ":foo" has an empty scheme, and "a:b/c:d%" has a valid scheme but a cut-off
// escape in its path.
TEST(URLTest, ParseFailures) {
  for (std::string bad : {"http://x/a%zz", "http://x/\x01", "1http:x", ":foo", "a:b/c:d%",
                          "http://a b/", "http://x/%4"}) {
    EXPECT_FALSE(ParseURL(bad).has_value()) << bad;
  }
  // A colon after a letter run is a scheme; after "./" it is part of the path.
  EXPECT_EQ(ParseURL("chapter:1").value().scheme, "chapter");
  EXPECT_EQ(ParseURL("./a:b").value().raw_path, "./a:b");
  EXPECT_FALSE(ParseURL("1a:b").has_value());
}

// Resolving "/.//host/p" leaves the path "//host/p", which would read back as a host, so String
// writes "/." in front. Likewise "../a:b" against "dir/page" leaves "a:b" and needs "./".
TEST(URLTest, WrittenFormReadsBackAsTheSameURL) {
  struct Case {
    std::string base, ref, want;
  } cases[] = {
      // A relative result whose first segment holds a colon, and a path
      // without a host that starts with two slashes.
      {"dir/page", "../a:b", "./a:b"},
      {"x", "/.//host/p", "/.//host/p"},
      {"mailto:x", "/.//host/p", "mailto:/.//host/p"},
      {"https://site.test/a", "b:c/d", "b:c/d"},  // a scheme after all
      {"https://site.test/a/", "./b:c", "https://site.test/a/b:c"},
  };
  for (const auto& c : cases) {
    auto base = ParseURL(c.base);
    auto ref = ParseURL(c.ref);
    ASSERT_TRUE(base && ref) << c.base << " " << c.ref;
    std::string got = ResolveReference(*base, *ref).String();
    EXPECT_EQ(got, c.want) << c.base << " " << c.ref;
    // Parsing the written form and writing it again must change nothing, which catches a prefix
    // that is missing or added twice.
    auto again = ParseURL(got);
    ASSERT_TRUE(again) << got;
    EXPECT_EQ(again->String(), got);
  }
}

// Path turns "%2F" into a plain slash, while Host drops "User@" and ":8443" and lower-cases the
// rest.
TEST(URLTest, PathAndHost) {
  auto u = ParseURL("https://User@Example.COM:8443/book/my%2Fslug/?q=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->Host(), "example.com");
  EXPECT_EQ(u->Path(), "/book/my/slug/");
  EXPECT_EQ(u->raw_query, "q=1");
  EXPECT_EQ(u->fragment, "f");
  EXPECT_EQ(Unescape("a+b%20c", true), "a b c");
  EXPECT_EQ(Unescape("a+b", false), "a+b");
  EXPECT_EQ(Unescape("%"), std::nullopt);
}

// In "u:p%40x@h:8080" the first colon belongs to the userinfo and must not be taken for the port,
// and "%40" stays encoded.
TEST(URLTest, SplitAuthority) {
  struct Case {
    const char* authority;
    const char* userinfo;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"Example.COM", "", "Example.COM", ""},
      {"u:p%40x@h:8080", "u:p%40x", "h", "8080"},
      {"a@b@h", "a@b", "h", ""},
      {"[::1]", "", "::1", ""},
      {"[::1]:9222", "", "::1", "9222"},
      {"h:", "", "h", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    auto a = SplitAuthority(c.authority);
    ASSERT_TRUE(a.has_value()) << c.authority;
    EXPECT_EQ(a->userinfo, c.userinfo) << c.authority;
    EXPECT_EQ(a->host, c.host) << c.authority;
    EXPECT_EQ(a->port, c.port) << c.authority;
  }
  // The messages are compared word for word, so rewording them in SplitAuthority breaks these
  // lines.
  EXPECT_EQ(SplitAuthority("[::1").error().message(), "bad IPv6 host in URL");
  EXPECT_EQ(SplitAuthority("[::1]x").error().message(), "bad host in URL");
  // Host keeps what it can of a malformed one.
  EXPECT_EQ(ParseURL("http://[::1")->Host(), "::1");
  EXPECT_EQ(ParseURL("http://U@[::1]x")->Host(), "::1");
}

// The row with a NUL passes its length, since the string would otherwise end after "a". "100%"
// shows that also_plain can exempt even "%".
TEST(URLTest, PercentEncode) {
  struct Case {
    std::string in, also_plain, want;
  } cases[] = {
      {"Az09-._~", "-._~", "Az09-._~"},
      {"a b/c?d", "-._~", "a%20b%2Fc%3Fd"},
      {"caf\xc3\xa9", "", "caf%C3%A9"},
      {std::string("a\0b", 3), "-", "a%00b"},
      {"100%", "%", "100%"},
      {"!#$&+", "!#$&+", "!#$&+"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentEncode(c.in, c.also_plain), c.want) << c.in;
  }
}

}  // namespace
}  // namespace quillery
