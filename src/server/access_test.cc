/*
 * Drives a real server over sockets, and in a few places calls the access functions directly, to
 * pin down which requests get through to a route and which are answered beforehand. Most tests
 * start a ServerHarness with the options under study, send hand-written request text through
 * raw(), and compare status, headers and body. Where a refusal must have no effect, they also look
 * at the harness's log lines and at the addresses its novel() double received. Wrong passwords are
 * counted per client address, so tests sharing one server must watch how many they send. The last
 * test covers chunked request bodies.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "server/access.h"
#include "server/server.h"
#include "http/test_client.h"
#include "server/test_server.h"
#include "testutil/fake_process.h"

namespace quillery::server {
namespace {

using namespace std::chrono_literals;
using http::testing::Conn;
using http::testing::Reply;
using testing::ServerHarness;

// One request on a fresh connection, with the head lines given as they are
// (no Host unless given).
Reply raw(int port, const std::string& method, const std::string& target,
          const std::string& head_lines, const std::string& body = "") {
  // The head lines go out verbatim and must each end in CRLF, or they would run into the field
  // added after them. The checks here are EXPECT because gtest's ASSERT macros return without a
  // value and cannot be used in a function that returns a Reply.
  Conn c(port);
  EXPECT_TRUE(c.ok());
  std::string req = method + " " + target + " HTTP/1.1\r\n" + head_lines;
  // An empty POST or PUT still announces a length of 0, so the server knows that no body follows.
  // An empty DELETE or GET carries no length field, while the PATCH case gets one because its body
  // is not empty.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  // Asking for the connection to be closed ties one connection to one request, so nothing a
  // request leaves behind can affect the next.
  req += "Connection: close\r\n\r\n" + body;
  EXPECT_TRUE(c.Send(req));
  auto r = c.Read(10s);
  EXPECT_TRUE(r.has_value());
  // Without a reply the caller gets a default Reply, so its own expectations run against empty
  // values instead of reading an empty optional.
  return r.value_or(Reply{});
}

// An IP literal passes the Host check under any options, so tests that are about something else
// use this line to get past it.
std::string hostLine(int port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

TEST(CrossSiteTest, StateChangingRequestsFromAnotherOriginAreRefusedBeforeAnythingRuns) {
  ServerHarness h;
  h.Start();
  // The server's own origin is known only after Start, when the port has been chosen. The tables
  // therefore hold the placeholder SELF, which the loops replace with this text.
  const std::string self = "http://127.0.0.1:" + std::to_string(h.port());
  struct Route {
    const char* method;
    const char* target;
    const char* body;
    const char* type;
  };
  // Every route that changes state, and methods and paths no route has yet:
  // the check goes by method, so new routes are covered.
  const Route routes[] = {
      {"POST", "/scrape", "", "text/plain"},
      {"POST", "/scrape/book", R"({"url":"http://site.test/book/a"})", "text/plain"},
      {"POST", "/ui/scrape/book", "url=http%3A%2F%2Fsite.test%2Fbook%2Fa",
       "application/x-www-form-urlencoded"},
      {"POST", "/ranking/refresh", "", "application/x-www-form-urlencoded"},
      {"POST", "/ui/audio/a/1", "{}", "text/plain"},
      {"POST", "/login", "password=x", "application/x-www-form-urlencoded"},
      {"POST", "/logout", "", "application/x-www-form-urlencoded"},
      {"DELETE", "/scrape", "", "text/plain"},
      {"PUT", "/kosync/syncs/progress", "{}", "application/json"},
      {"PATCH", "/books/a", "{}", "application/json"},
  };
  // The first entry differs from the server's origin in the port alone, and the fourth begins with
  // the server's address, so a comparison by prefix would wrongly accept it. Browsers send "null"
  // for origins they will not name. The last entry has the right Origin and must still fail on
  // Sec-Fetch-Site.
  const char* cross[] = {
      "Origin: http://127.0.0.1:1\r\n",  // another port of the same machine
      "Origin: http://attacker.example\r\n",
      "Origin: null\r\n",
      "Origin: https://127.0.0.1.attacker.example\r\n",
      "Sec-Fetch-Site: cross-site\r\n",
      "Sec-Fetch-Site: cross-site\r\nOrigin: SELF\r\n",  // either header is enough
  };
  for (const auto& route : routes) {
    // head is a copy made for this round, so putting the real origin in place of SELF leaves the
    // table intact for the next route.
    for (std::string head : cross) {
      if (auto at = head.find("SELF"); at != std::string::npos) head.replace(at, 4, self);
      SCOPED_TRACE(std::string(route.method) + " " + route.target + " " + head);
      auto r = raw(h.port(), route.method, route.target,
                   hostLine(h.port()) + head + "Content-Type: " + route.type + "\r\n", route.body);
      EXPECT_EQ(r.status, 403);
      // The JSON routes refuse in JSON, the others in plain text.
      bool json = std::string_view(route.target).starts_with("/scrape") ||
                  std::string_view(route.target).starts_with("/ui/audio/") ||
                  std::string_view(route.target).starts_with("/kosync/");
      // The prefixes decide by the start of the path: "/scrape/book" is refused in JSON, while
      // "/ui/scrape/book" begins differently and gets plain text.
      EXPECT_EQ(r.body, json ? "{\"error\":\"403 Forbidden: cross-site request\"}\n"
                             : "403 Forbidden: cross-site request\n");
      EXPECT_EQ(r.header("Content-Type"),
                json ? "application/json" : "text/plain; charset=utf-8");
      EXPECT_FALSE(h.server()->ScrapeRunning());
    }
  }
  // A 403 alone would not show that the handler stayed idle. No address may have reached the
  // scraper and no ranking refresh may have been logged, while the refusal itself must leave a log
  // line.
  EXPECT_TRUE(h.novel()->urls().empty());
  EXPECT_FALSE(h.Lines("cross-site request refused").empty());
  EXPECT_TRUE(h.Lines("ranking refresh").empty());

  // Same-origin and header-less requests reach their handlers.
  const char* same[] = {
      "",
      "Sec-Fetch-Site: same-origin\r\n",
      "Sec-Fetch-Site: none\r\n",
      "Origin: SELF\r\nSec-Fetch-Site: same-origin\r\n",
  };
  // Counts the scrapes expected so far. It is raised before each wait, so the four rounds wait for
  // the first, second, third and fourth start, and an earlier start cannot satisfy a later round.
  size_t started = 0;
  for (std::string head : same) {
    if (auto at = head.find("SELF"); at != std::string::npos) head.replace(at, 4, self);
    SCOPED_TRACE(head);
    auto r = raw(h.port(), "POST", "/scrape/book", hostLine(h.port()) + head,
                 R"({"url":"http://site.test/book/a"})");
    EXPECT_EQ(r.status, 202);
    ASSERT_TRUE(h.novel()->WaitStarted(++started));
    // The scrape is held until it is released. Waiting for idle afterwards means the next POST
    // meets a server with no scrape running, which the expected 202 relies on.
    h.novel()->Release();
    ASSERT_TRUE(h.WaitIdle());
  }
  // GET is never refused for its origin.
  auto r = raw(h.port(), "GET", "/health", hostLine(h.port()) + "Sec-Fetch-Site: cross-site\r\n");
  EXPECT_EQ(r.status, 200);
}

// The origin check must compare with the public name when a proxy is trusted. The handler's 400
// for a body without a URL serves as proof that the request got past the check, and it does so
// without starting a scrape.
TEST(CrossSiteTest, AReverseProxyOnLoopbackNamesTheOrigin) {
  ServerHarness h;
  Options opts;
  opts.access.allowed_hosts = {"books.example"};
  opts.trust_proxy = true;
  h.Start(opts);
  // nginx passes its upstream as Host and the public name in X-Forwarded-Host.
  auto r = raw(h.port(), "POST", "/scrape/book",
               hostLine(h.port()) +
                   "Origin: https://books.example\r\nX-Forwarded-Host: books.example\r\n",
               "{}");
  EXPECT_EQ(r.status, 400);  // the handler's own answer to a body without a URL
  r = raw(h.port(), "POST", "/scrape/book",
          "Host: books.example\r\nOrigin: https://books.example\r\n", "{}");
  EXPECT_EQ(r.status, 400);
  // A trusted X-Forwarded-Host does not switch the check off: the Origin is compared with
  // books.example, differs, and is refused.
  r = raw(h.port(), "POST", "/scrape/book",
          hostLine(h.port()) +
              "Origin: https://attacker.example\r\nX-Forwarded-Host: books.example\r\n",
          "{}");
  EXPECT_EQ(r.status, 403);
}

TEST(CrossSiteTest, ForwardedFieldsCountOnlyWhenAProxyIsTrusted) {
  // Without SCRAPER_TRUST_PROXY any client, one on loopback included, could
  // name the origin it likes; the feeds' addresses follow the same rule.
  ServerHarness h;
  Options opts;
  opts.access.allowed_hosts = {"books.example"};
  h.Start(opts);
  auto r = raw(h.port(), "POST", "/scrape/book",
               hostLine(h.port()) +
                   "Origin: https://books.example\r\nX-Forwarded-Host: books.example\r\n",
               "{}");
  EXPECT_EQ(r.status, 403);
}

// The parameter is the listen address handed to Start, so the whole table runs once per kind of
// listener.
class HostTest : public ::testing::TestWithParam<const char*> {};

TEST_P(HostTest, OnlyKnownNamesAreAnswered) {
  ServerHarness h;
  Options opts;
  // The machine name is set here so that the homebox rows do not depend on the computer running
  // the test.
  opts.access.machine_name = "homebox";
  // The spaces and capitals are deliberate: the row "Host: books.example" passes only if
  // configured names are trimmed and lowered before they are compared.
  opts.access.allowed_hosts = {" Books.Example ", "reader.home.arpa"};
  h.Start(opts, GetParam());
  const std::string port = std::to_string(h.port());
  struct Case {
    std::string host_lines;
    int status;
  };
  // The accepted rows vary port, letter case, a trailing dot and the suffixes .localhost, .local
  // and .lan. The refused ones put a known name at the start of a longer one, or a letter before
  // it, so matching has to cover the whole name. A bare number without dots is not taken for an IP
  // literal.
  const Case cases[] = {
      {"Host: 127.0.0.1:" + port + "\r\n", 200},
      {"Host: 192.168.1.20\r\n", 200},
      {"Host: [::1]:" + port + "\r\n", 200},
      {"Host: localhost:" + port + "\r\n", 200},
      {"Host: LOCALHOST.\r\n", 200},
      {"Host: app.localhost\r\n", 200},
      {"Host: homebox\r\n", 200},
      {"Host: HomeBox.local:" + port + "\r\n", 200},
      {"Host: homebox.lan\r\n", 200},
      {"Host: books.example\r\n", 200},
      {"Host: reader.home.arpa:8443\r\n", 200},
      {"Host: attacker.example\r\n", 421},
      {"Host: attacker.example:" + port + "\r\n", 421},
      {"Host: 127.0.0.1.attacker.example\r\n", 421},
      {"Host: homebox.lan.attacker.example\r\n", 421},
      {"Host: books.example.attacker.example\r\n", 421},
      {"Host: xbooks.example\r\n", 421},
      {"Host: [::1\r\n", 400},  // the parser refuses it, or the check does
      {"Host: 2130706433\r\n", 421},
      {"", 400},
      {"Host: \r\n", 400},
      {"Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n", 400},
      {"Host: 127.0.0.1\r\nHost: attacker.example\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host_lines);
    // The paths are a health probe, a page and a feed. /health is open without a password, yet it
    // is held to the Host check like the others.
    for (const char* path : {"/health", "/", "/opds"}) {
      auto r = raw(h.port(), "GET", path, c.host_lines);
      if (c.status == 400 && r.status == 421) continue;  // "[::1" reads as a name
      EXPECT_EQ(r.status, c.status) << path;
      if (c.status == 421) {
        // The refusal names the setting that would admit the host, so an owner who uses a new name
        // can find out what to change.
        EXPECT_NE(r.body.find("SCRAPER_ALLOWED_HOSTS"), std::string::npos);
        EXPECT_EQ(r.body.find("<"), std::string::npos) << "names are not echoed as markup";
      }
    }
  }
}

// Port 0 lets the system pick a free port, which the test reads back through port(). The second
// value names no address, so the server listens on all interfaces rather than loopback alone.
INSTANTIATE_TEST_SUITE_P(Listeners, HostTest, ::testing::Values("127.0.0.1:0", ":0"));

// The password on every kind of route.
class PasswordTest : public ::testing::Test {
 protected:
  // The space matters: a form sends it as "+", so a login succeeds only if the body is
  // form-decoded, while Basic carries the space itself.
  static constexpr const char* kPassword = "correct horse";
  void SetUp() override { start(); }
  void start() {
    Options opts;
    opts.access.password = kPassword;
    opts.trust_proxy = trust_proxy_;
    h_.Start(opts);
  }
  // Read only by start(), so a test that changes it must stop the server and call start() again
  // before the new value counts.
  bool trust_proxy_ = true;  // behind a reverse proxy
  std::string host() const { return hostLine(h_.port()); }
  // Base64 by hand: three bytes become four characters of six bits each, and a remainder of one or
  // two bytes is padded with "=". For example "u:" is 0x75 0x3a, which splits into 29, 19 and 40
  // and gives "dTo=".
  static std::string basic(const std::string& user_pass) {
    static const char kTable[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size rather than i < size - 2, because size is unsigned and the
    // subtraction would wrap for texts shorter than two bytes.
    for (; i + 2 < user_pass.size(); i += 3) {
      // The casts to uint8_t keep bytes from 0x80 up, such as those of the accented user name
      // below, from being sign-extended and spilling ones into the other bytes' bits.
      uint32_t v = (uint8_t(user_pass[i]) << 16) | (uint8_t(user_pass[i + 1]) << 8) |
                   uint8_t(user_pass[i + 2]);
      for (int s = 18; s >= 0; s -= 6) out += kTable[(v >> s) & 63];
    }
    if (i + 1 == user_pass.size()) {
      uint32_t v = uint8_t(user_pass[i]) << 16;
      out += kTable[(v >> 18) & 63];
      out += kTable[(v >> 12) & 63];
      out += "==";
    } else if (i + 2 == user_pass.size()) {
      uint32_t v = (uint8_t(user_pass[i]) << 16) | (uint8_t(user_pass[i + 1]) << 8);
      out += kTable[(v >> 18) & 63];
      out += kTable[(v >> 12) & 63];
      out += kTable[(v >> 6) & 63];
      out += "=";
    }
    return "Authorization: Basic " + out + "\r\n";
  }
  // Logs in and returns the Set-Cookie field.
  std::string login(const std::string& extra = "") {
    // extra lands between Host and Content-Type, so it must be empty or whole lines ending in
    // CRLF. The Location check also shows that next is decoded and followed: %2Fbooks%2Fa becomes
    // /books/a.
    auto r = raw(h_.port(), "POST", "/login", host() + extra +
                 "Content-Type: application/x-www-form-urlencoded\r\n",
                 "password=correct+horse&next=%2Fbooks%2Fa");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location"), "/books/a");
    return r.header("Set-Cookie");
  }
  ServerHarness h_;
};

TEST_F(PasswordTest, EveryRouteButHealthNeedsIt) {
  struct Case {
    const char* method;
    const char* target;
    int status;          // without the password
    const char* where;   // Location for pages
  };
  // Pages redirect to the login page, and feeds, downloads and interfaces for programs get a
  // challenge. In the redirect, "?" and "=" of the wanted address are escaped, so its query stays
  // part of next instead of becoming a parameter of /login.
  const Case cases[] = {
      {"GET", "/health", 200, ""},
      {"GET", "/login", 200, ""},
      {"GET", "/", 303, "/login?next=/"},
      {"GET", "/books/a?x=1", 303, "/login?next=/books/a%3Fx%3D1"},
      {"GET", "/scrape", 303, "/login?next=/scrape"},
      {"GET", "/opds", 401, ""},
      {"GET", "/opds/books", 401, ""},
      {"GET", "/books/a/epub", 401, ""},
      {"GET", "/books/a/epub/3", 401, ""},
      {"POST", "/scrape", 401, ""},
      {"POST", "/scrape/book", 401, ""},
      {"POST", "/ui/scrape/book", 401, ""},
      {"GET", "/kosync/users/auth", 401, ""},
      {"PUT", "/kosync/syncs/progress", 401, ""},
      {"GET", "/api/progress", 401, ""},
  };
  // Every request here comes from one address and shares its tally. Thirteen rows need the
  // password, but the counter is raised before it is compared with 10, so only the first nine send
  // a wrong one and the later rows are not answered 429.
  int wrong_tries = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = raw(h_.port(), c.method, c.target, host());
    EXPECT_EQ(r.status, c.status);
    if (c.status == 303) {
      EXPECT_EQ(r.header("Location"), c.where);
    }
    if (c.status == 401) {
      EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"quillery\", charset=\"UTF-8\"");
      // The JSON routes say so in JSON.
      std::string_view t = c.target;
      bool json = t.starts_with("/scrape") || t.starts_with("/kosync/") || t.starts_with("/api/");
      EXPECT_EQ(r.header("Content-Type"), json ? "application/json" : "text/plain; charset=utf-8");
      EXPECT_EQ(r.body, json ? "{\"error\":\"401 Unauthorized: the password is required\"}\n"
                             : "401 Unauthorized: the password is required\n");
    }
    // With the password, through Basic and any user name, it is served.
    if (c.status != 200) {
      // An empty name, a plain one and one with a space and UTF-8 bytes: what stands before the
      // colon must not matter.
      for (const char* user : {"", "koreader", "Kobo e-reader \xc3\xa9"}) {
        auto ok = raw(h_.port(), c.method, c.target, host() + basic(std::string(user) + ":" + kPassword));
        EXPECT_NE(ok.status, 303) << user;
        // The sync routes then ask for their own user, in KOReader's form.
        if (std::string_view(c.target).starts_with("/kosync/")) {
          EXPECT_EQ(ok.status, 401) << user;
          EXPECT_EQ(ok.header("WWW-Authenticate"), "") << user;
          EXPECT_NE(ok.body.find("\"code\":2001"), std::string::npos) << user;
        } else {
          EXPECT_NE(ok.status, 401) << user;
        }
      }
      // Staying below the limit of wrong tries.
      if (++wrong_tries < Access::kMaxFailures) {
        // Differs from the password in the case of its last letter. A wrong password gets 401 even
        // on pages, which redirect when none is offered.
        auto wrong = raw(h_.port(), c.method, c.target, host() + basic("u:correct horsE"));
        EXPECT_EQ(wrong.status, 401);
      }
    }
    // The accepted POSTs may have left a scrape waiting on the double. It has to be released
    // before WaitIdle, or the wait could not end with the server idle.
    if (std::string(c.method) == "POST" && c.status != 200) h_.novel()->Release();
    h_.WaitIdle();
  }
  // htmx requests are told where to go.
  auto r = raw(h_.port(), "GET", "/books/a", host() + "HX-Request: true\r\n");
  // A script's request would follow a 303 by itself and receive the login page as its content. A
  // 401 with HX-Redirect makes htmx move the whole page instead.
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.header("HX-Redirect"), "/login");
}

TEST_F(PasswordTest, TheLoginHandsOutASignedCookieThatOutlivesARestart) {
  std::string cookie = login();
  EXPECT_NE(cookie.find("quillery_session="), std::string::npos);
  // Max-Age is in seconds: 2592000 / 86400 = 30 days.
  for (const char* attr : {"; Path=/", "; Max-Age=2592000", "; HttpOnly", "; SameSite=Lax"}) {
    EXPECT_NE(cookie.find(attr), std::string::npos) << attr;
  }
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  // Over HTTPS through a proxy on loopback the cookie is Secure.
  EXPECT_NE(login("X-Forwarded-Proto: https\r\n").find("; Secure"), std::string::npos);

  // Keeps the text before the first ";", which is the name=value pair a browser sends back. The
  // attributes stay behind.
  std::string value = cookie.substr(0, cookie.find(';'));
  auto r = raw(h_.port(), "GET", "/", host() + "Cookie: theme=dark; " + value + "\r\n");
  EXPECT_EQ(r.status, 200);
  // A changed signature or expiry is no session.
  std::string forged = value;
  // Picks a digit that differs from the present last character, so the value is certain to change
  // whatever it ended in.
  forged.back() = forged.back() == '0' ? '1' : '0';
  std::string later = value;
  // Overwrites the first character after "=", where the expiry starts, and leaves the signature as
  // it was, so the two no longer belong together.
  later.replace(later.find('=') + 1, 1, "9");
  for (const std::string& bad : {forged, later, std::string("quillery_session=")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(raw(h_.port(), "GET", "/", host() + "Cookie: " + bad + "\r\n").status, 303);
  }

  // The key sits in the library root, readable by the owner only.
  struct stat st{};
  std::string key = h_.root() + "/_session_key";
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A wrong password re-shows the form; the password is in no log line.
  r = raw(h_.port(), "POST", "/login",
          host() + "Content-Type: application/x-www-form-urlencoded\r\n", "password=nope");
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.body.find("Wrong password."), std::string::npos);
  EXPECT_TRUE(h_.Lines("correct horse").empty());
  EXPECT_TRUE(h_.Lines("nope").empty());

  // Logging out clears the cookie.
  r = raw(h_.port(), "POST", "/logout", host() + "Cookie: " + value + "\r\n");
  EXPECT_EQ(r.status, 303);
  EXPECT_NE(r.header("Set-Cookie").find("quillery_session=; Path=/; Max-Age=0"), std::string::npos);

  // The same key after a restart: the session still counts.
  h_.Stop();
  ServerHarness again;  // another library: another key
  Options opts;
  opts.access.password = kPassword;
  // Pointing key_dir at the first library makes this server load the key written there. h_ is
  // stopped but still in scope, and the session counts because it is checked against the key, not
  // against a list in the first server's memory.
  opts.access.key_dir = h_.root();
  again.Start(opts);
  EXPECT_EQ(raw(again.port(), "GET", "/", hostLine(again.port()) + "Cookie: " + value + "\r\n")
                .status,
            200);
  // The password is the same and key_dir is not shared, so the 303 shows that a session depends on
  // the key and not on the password alone.
  Options other;
  other.access.password = kPassword;
  ServerHarness third;
  third.Start(other);
  EXPECT_EQ(raw(third.port(), "GET", "/", hostLine(third.port()) + "Cookie: " + value + "\r\n")
                .status,
            303);
}

TEST_F(PasswordTest, TenWrongTriesAMinuteThenTooManyRequests) {
  // The session must be obtained before the guessing starts, since afterwards the login form
  // refuses even the right password.
  std::string cookie = login();
  std::string value = cookie.substr(0, cookie.find(';'));
  for (int i = 0; i < Access::kMaxFailures; ++i) {
    SCOPED_TRACE(i);
    // Even rounds guess through Basic and odd ones through the form, five of each. The limit of
    // ten is reached only if both feed one tally.
    if (i % 2 == 0) {
      EXPECT_EQ(raw(h_.port(), "GET", "/opds", host() + basic("u:guess" + std::to_string(i))).status,
                401);
    } else {
      EXPECT_EQ(raw(h_.port(), "POST", "/login",
                    host() + "Content-Type: application/x-www-form-urlencoded\r\n",
                    "password=guess" + std::to_string(i))
                    .status,
                401);
    }
  }
  // The eleventh, even with the right password, waits.
  auto r = raw(h_.port(), "GET", "/opds", host() + basic(std::string("u:") + kPassword));
  EXPECT_EQ(r.status, 429);
  auto wait = ParsePositive(r.header("Retry-After"));
  ASSERT_TRUE(wait.has_value());
  // The window is one minute, and the bound leaves a second for rounding.
  EXPECT_LE(*wait, 61);
  r = raw(h_.port(), "POST", "/login",
          host() + "Content-Type: application/x-www-form-urlencoded\r\n",
          "password=correct+horse");
  EXPECT_EQ(r.status, 429);
  EXPECT_TRUE(r.has("Retry-After"));
  // On a JSON route the refusal is JSON.
  r = raw(h_.port(), "GET", "/api/progress", host() + basic(std::string("u:") + kPassword));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"error\":\"429 Too Many Requests: too many wrong passwords, try again "
                    "later\"}\n");
  EXPECT_TRUE(r.has("Retry-After"));
  // A session from before still works.
  EXPECT_EQ(raw(h_.port(), "GET", "/", host() + "Cookie: " + value + "\r\n").status, 200);
}

TEST_F(PasswordTest, AKOReaderSyncUserStandsInForThePasswordOnTheSyncRoutesOnly) {
  const std::string user_head = "x-auth-user: reader\r\nx-auth-key: 5eb65d433a752f20d1da4eb86c784c8a\r\n";
  const std::string wrong_head = "x-auth-user: reader\r\nx-auth-key: 00000000000000000000000000000000\r\n";
  // The password registered here is the same text as x-auth-key in user_head, which is what makes
  // that header valid later. wrong_head names the same user with another key.
  const std::string account =
      R"({"username": "reader", "password": "5ebe2294ecd0e0f08eab7690d2a6ee69"})";
  const std::string json = "Content-Type: application/json\r\n";
  // Registering needs the password.
  EXPECT_EQ(raw(h_.port(), "POST", "/kosync/users/create", host() + json + user_head, account).status,
            401);
  EXPECT_EQ(raw(h_.port(), "POST", "/kosync/users/create",
                host() + json + basic(std::string("koreader:") + kPassword), account)
                .status,
            201);
  // The rows run in order: the PUT stores the progress of document abc that the GET after it reads
  // back. valid_key selects which of the two header sets is sent.
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    bool valid_key;
    int status;
  } cases[] = {
      {"GET", "/kosync/users/auth", "", true, 200},
      {"PUT", "/kosync/syncs/progress",
       R"({"document": "abc", "progress": "/body/DocFragment[3]", "percentage": 0.5,
           "device": "kobo", "device_id": "k1"})",
       true, 200},
      {"GET", "/kosync/syncs/progress/abc", "", true, 200},
      {"GET", "/kosync/users/auth", "", false, 401},
      // Nowhere else: the sync user is no owner of the library.
      {"GET", "/api/progress", "", true, 401},
      {"GET", "/opds", "", true, 401},
      {"GET", "/books/a/epub", "", true, 401},
      {"POST", "/scrape", "", true, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = raw(h_.port(), c.method, c.target,
                 host() + json + (c.valid_key ? user_head : wrong_head), c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200 && std::string_view(c.target) == "/kosync/syncs/progress/abc") {
      EXPECT_NE(r.body.find("\"percentage\":0.5"), std::string::npos);
    }
  }
  // The refused POST /scrape must not have started anything, which its 401 alone would not show.
  EXPECT_FALSE(h_.server()->ScrapeRunning());
  EXPECT_TRUE(h_.novel()->urls().empty());
  // Wrong keys count as wrong passwords: the limit is reached by guessing
  // keys alone, and then even the right key waits.
  for (int i = 0; i < Access::kMaxFailures; ++i) {
    (void)raw(h_.port(), "GET", "/kosync/users/auth", host() + wrong_head);
  }
  // The replies in the loop are not checked because the table already sent one wrong key, so the
  // limit can be reached before the loop ends and its last answer may be 429 instead of 401.
  auto r = raw(h_.port(), "GET", "/kosync/users/auth", host() + user_head);
  EXPECT_EQ(r.status, 429);
  EXPECT_TRUE(r.has("Retry-After"));
}

TEST(AccessTest, LoginNextStaysOnThisServer) {
  struct Case {
    const char* next;
    const char* want;
  };
  // Only a path on this server may pass. Browsers read "//host" as another host and treat a
  // backslash like a slash, so both forms are turned into "/". A line break would let the value
  // add a header field of its own to the reply.
  const Case cases[] = {
      {"/books/a", "/books/a"}, {"", "/"},
      {"//attacker.example/", "/"}, {"/\\attacker.example", "/"},
      {"https://attacker.example/", "/"}, {"/a\r\nSet-Cookie: x", "/"},
      {"javascript:alert(1)", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Access::SafeNext(c.next), c.want) << c.next;
  }
}

TEST(AccessTest, PeerAddressesAndForwardedFields) {
  // The port is what follows the last colon, so "::1:5" gives "::1" even without brackets. With
  // brackets, these are removed as well.
  EXPECT_EQ(PeerAddress("127.0.0.1:5"), "127.0.0.1");
  EXPECT_EQ(PeerAddress("::1:5"), "::1");
  EXPECT_EQ(PeerAddress("[::1]:5"), "::1");
  struct Case {
    const char* remote;
    const char* proto;
    const char* host;
    bool trust;
    const char* want_scheme;
    const char* want_host;
  } cases[] = {
      {"127.0.0.1:9", "https", "books.example", true, "https", "books.example"},
      // Trusted from any peer once the owner says a proxy is in front (it
      // may sit in a container of its own)...
      {"172.17.0.2:9", "HTTPS", "books.example:8443", true, "https", "books.example:8443"},
      // ...and from none without it, loopback included.
      {"127.0.0.1:9", "https", "books.example", false, "", ""},
      {"[::1]:9", "https", "books.example", false, "", ""},
      {"192.168.1.2:9", "https", "books.example", false, "", ""},
      // The client's side of a chain comes first.
      {"127.0.0.1:9", "https, http", "first.example, proxy.local", true, "https", "first.example"},
      // Anything else is no field.
      {"127.0.0.1:9", "javascript", "a\"b<c", true, "", ""},
      {"127.0.0.1:9", "", "", true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.remote) + " " + c.proto + " " + c.host + (c.trust ? " trusted" : ""));
    http::Request r;
    r.remote_addr = c.remote;
    // An empty entry in the table means the field is not sent at all, rather than sent without a
    // value.
    if (*c.proto) r.header.Set("X-Forwarded-Proto", c.proto);
    if (*c.host) r.header.Set("X-Forwarded-Host", c.host);
    Forwarded f = ForwardedFields(r, c.trust);
    EXPECT_EQ(f.scheme, c.want_scheme);
    EXPECT_EQ(f.host, c.want_host);
    // ViaHTTPS must agree with ForwardedFields in every row, so an untrusted or malformed scheme
    // does not count as HTTPS.
    EXPECT_EQ(ViaHTTPS(r, c.trust), std::string(c.want_scheme) == "https");
  }
}

TEST_F(PasswordTest, TheCookieIsSecureOnlyThroughATrustedProxy) {
  EXPECT_NE(login("X-Forwarded-Proto: https\r\n").find("; Secure"), std::string::npos);
  // The server takes its options at Start, so it is stopped before the flag changes and started
  // again after. The second login sends the same X-Forwarded-Proto, which leaves trust as the one
  // difference.
  h_.Stop();
  trust_proxy_ = false;
  start();
  std::string cookie = login("X-Forwarded-Proto: https\r\n");
  EXPECT_NE(cookie.find("quillery_session="), std::string::npos);
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
}

}  // namespace
}  // namespace quillery::server

namespace quillery::server {
namespace {

TEST(ChunkedBodyTest, ExtensionsAndTrailersAreAccepted) {
  ServerHarness h;
  h.Start();
  const std::string json = R"({"url":"http://site.test/book/a"})";
  struct Case {
    const char* name;
    std::string chunks;
  };
  // Chunk sizes are hexadecimal and count only data, not extensions or line ends. The JSON has 33
  // bytes: 5 + 0x1c (28) when split, or 0x21 in one piece. The rows also cover a capital digit, a
  // quoted extension value, spaces before ";", an extension on the final chunk and trailer fields
  // after it.
  const Case cases[] = {
      {"plain", "5\r\n" + json.substr(0, 5) + "\r\n" + "1c\r\n" + json.substr(5) + "\r\n0\r\n\r\n"},
      {"extensions", "5;ext=1;q=\"a b\"\r\n" + json.substr(0, 5) + "\r\n1C ; x\r\n" + json.substr(5) +
                         "\r\n0;last\r\n\r\n"},
      {"trailer", "21\r\n" + json + "\r\n0\r\nX-Checksum: abc\r\nX-Other: 1\r\n\r\n"},
  };
  size_t started = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses a connection directly because raw() would add a Content-Length to the POST, which does
    // not go together with Transfer-Encoding.
    Conn conn(h.port());
    ASSERT_TRUE(conn.Send("POST /scrape/book HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n" +
                          c.chunks));
    auto r = conn.Read();
    ASSERT_TRUE(r.has_value());
    // A 202 needs the chunks joined into valid JSON with a URL; a stray size line or extension in
    // the body would break it.
    EXPECT_EQ(r->status, 202) << r->body;
    ASSERT_TRUE(h.novel()->WaitStarted(++started));
    // Ends this round's scrape before the next request, so every encoding is tried on an idle
    // server.
    h.novel()->Release();
    ASSERT_TRUE(h.WaitIdle());
  }
}

}  // namespace
}  // namespace quillery::server
