/*
 * Pins down the exact strings the address functions return and the inputs they refuse. Most tests
 * run a table of cases through one function and print the failing input. Nothing here opens a
 * connection or reads the environment: Config and ProxyEnv are filled by hand, so the results
 * depend on the literals alone.
 */
#include "browser/address.h"

#include <gtest/gtest.h>

namespace quillery::browser {
namespace {

TEST(AddressTest, endpointURL) {
  EXPECT_EQ(EndpointURL(Config{"http://h:3030", "", {}, 5}, "/content"), "http://h:3030/content");
  // Both slashes stay, as base and path are joined without merging them, and the "&" in the token
  // is not escaped.
  EXPECT_EQ(EndpointURL(Config{"http://h:3030/", "t&k", {}, 5}, "/scrape"),
            "http://h:3030//scrape?token=t&k");
}

TEST(AddressTest, devToolsURL) {
  struct Case {
    const char* base;
    const char* token;
    const char* page;
    const char* want;
  };
  const Case cases[] = {
      {"http://localhost:3030", "", "https://s/b?x=1",
       "ws://localhost:3030/devtools/browser?url=https://s/b?x=1"},
      {"https://b.example", "sekret", "p", "wss://b.example/devtools/browser?token=sekret&url=p"},
      // Only the first of each prefix changes, in that order.
      {"http://a/https://b", "", "p", "ws://a/wss://b/devtools/browser?url=p"},
      {"ws://already", "", "", "ws://already/devtools/browser?url="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DevToolsURL(Config{c.base, c.token, {}, 0}, c.page), c.want) << c.base;
  }
}

TEST(AddressTest, ChromiumEndpoint) {
  EXPECT_EQ(ChromiumDevToolsURL(Config{"http://127.0.0.1:9222", "", {}, 0}, "ab-12"),
            "ws://127.0.0.1:9222/devtools/browser/ab-12");
  // A path in the base address is kept in front of "/devtools/browser/".
  EXPECT_EQ(ChromiumDevToolsURL(Config{"https://h/chrome", "t", {}, 0}, "x"),
            "wss://h/chrome/devtools/browser/x?token=t");
  struct Case {
    const char* ws;
    const char* id;  // nullptr: not Chromium's form
  };
  // The refused cases cover a missing or empty id, another path, characters outside the id's set
  // ("/", "?", "%"), a scheme other than ws or wss, and text that is no URL.
  const Case cases[] = {
      {"ws://127.0.0.1:9222/devtools/browser/38401f9c-aa1f-4fe8-9883-59082c6f5beb",
       "38401f9c-aa1f-4fe8-9883-59082c6f5beb"},
      {"wss://remote.example/devtools/browser/AB9", "AB9"},
      {"ws://localhost:3000", nullptr},
      {"ws://h/devtools/browser/", nullptr},
      {"ws://h/devtools/browser", nullptr},
      {"ws://h/devtools/page/AB", nullptr},
      {"ws://h/devtools/browser/a/../b", nullptr},
      {"ws://h/devtools/browser/a?url=x", nullptr},
      {"ws://h/devtools/browser/a%2F", nullptr},
      {"http://h/devtools/browser/a", nullptr},
      {"not a url", nullptr},
  };
  for (const auto& c : cases) {
    auto id = ChromiumBrowserID(c.ws);
    if (c.id == nullptr) {
      EXPECT_FALSE(id.has_value()) << c.ws;
    } else {
      // value_or turns a missing id into a readable mismatch instead of an exception.
      EXPECT_EQ(id.value_or("(none)"), c.id) << c.ws;
    }
  }
}

TEST(AddressTest, redactToken) {
  EXPECT_EQ(RedactToken("Post \"http://h/content?token=abc\": refused", "abc"),
            "Post \"http://h/content?token=***\": refused");
  // The token is matched as a whole, so its own "&" does not cut the mask short and "&url=x"
  // remains.
  EXPECT_EQ(RedactToken("ws://h/devtools/browser?token=a&b&url=x", "a&b"),
            "ws://h/devtools/browser?token=***&url=x");
  EXPECT_EQ(RedactToken("token=abc token=abc", "abc"), "token=*** token=***");
  // An empty token would match every bare "token=", so the text comes back untouched.
  EXPECT_EQ(RedactToken("no token here", ""), "no token here");
}

TEST(AddressTest, splitURL) {
  // Scheme and host are lowered while userinfo and host_header keep their case; the "://" inside
  // the query does not disturb the split, and "#frag" is dropped.
  auto p = SplitURL("WS://User:pw@Example.COM:9222/devtools/browser?url=http://x/#frag");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->scheme, "ws");
  EXPECT_EQ(p->userinfo, "User:pw");
  EXPECT_EQ(p->host, "example.com");
  EXPECT_EQ(p->port, 9222);
  EXPECT_EQ(p->target, "/devtools/browser?url=http://x/");
  EXPECT_EQ(p->host_header, "Example.COM:9222");

  // No port is written, so 443 comes from the scheme; the query directly after the authority gets
  // a "/" in front.
  auto v6 = SplitURL("wss://[::1]?q");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 443);
  EXPECT_EQ(v6->target, "/?q");

  for (const char* bad : {"", "no-scheme", "ws://", "ws://h:0/", "ws://h:99999/", "ws://h:x/",
                          "ws://h/a b", "ws://h/\x01", "gopher://h/", "ws://h^x/", "ws://%zz@h/"}) {
    EXPECT_FALSE(SplitURL(bad).has_value()) << bad;
  }
}

TEST(AddressTest, proxyFor) {
  ProxyEnv env{"proxy:3128", "https://sp:8443", "skip.example, .internal,host:8080,10.1.2.3"};
  struct Case {
    const char* scheme;
    const char* host;
    int port;
    const char* want;
  };
  // "internal" is still proxied because ".internal" means subdomains only, and "host" goes direct
  // on port 8080 but not on 80.
  const Case cases[] = {
      {"http", "site.example", 80, "http://proxy:3128"},
      {"ws", "site.example", 80, "http://proxy:3128"},
      {"https", "site.example", 443, "https://sp:8443"},
      {"wss", "site.example", 443, "https://sp:8443"},
      {"http", "localhost", 80, ""},
      {"http", "127.0.0.1", 80, ""},
      {"http", "127.9.9.9", 80, ""},
      {"http", "::1", 80, ""},
      {"http", "skip.example", 80, ""},
      {"http", "a.skip.example", 80, ""},
      {"http", "noskip.example", 80, "http://proxy:3128"},
      {"http", "internal", 80, "http://proxy:3128"},
      {"http", "x.internal", 80, ""},
      {"http", "host", 8080, ""},
      {"http", "host", 80, "http://proxy:3128"},
      {"http", "10.1.2.3", 80, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProxyFor(env, c.scheme, c.host, c.port), c.want) << c.scheme << " " << c.host;
  }
  // A lone "*" turns the proxy off for every host; in the next check there is simply no proxy to
  // use.
  EXPECT_EQ(ProxyFor(ProxyEnv{"p:1", "", "*"}, "http", "a", 80), "");
  EXPECT_EQ(ProxyFor(ProxyEnv{"", "", ""}, "http", "a", 80), "");
}

}  // namespace
}  // namespace quillery::browser
