// Tests of the reply framing: status line, headers, Content-Length or chunks,
// HEAD, kept pieces, and flushing before the handler returns.
#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "http/http_server.h"
#include "http/reply.h"
#include "http/test_client.h"
#include "http/test_http_server.h"

namespace quillery::http::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(HttpServerTest, ReplyFraming) {
  startServer([](ResponseWriter& w, Request& r) {
    if (r.path == "/html") {
      (void)w.Write("  <!DOCTYPE html><html></html>");
    } else if (r.path == "/empty") {
      w.WriteHeader(201);
    } else if (r.path == "/nocontent") {
      w.WriteHeader(204);
      EXPECT_FALSE(w.Write("x"));
    } else if (r.path == "/big") {
      // Larger than the reply buffer: streamed in chunks.
      (void)w.Write(std::string(100000, 'a'));
      (void)w.Write(std::string(50000, 'b'));
    } else if (r.path == "/declared") {
      w.header().Set("Content-Length", "4");
      (void)w.Flush();
      (void)w.Write("ab");
      (void)w.Write("cd");
      EXPECT_FALSE(w.Write("e"));
    } else if (r.path == "/error") {
      w.header().Set("Content-Length", "99");
      ReplyError(w, "oops", 418);
    } else if (r.path == "/json") {
      WriteJSON(w, 200, Json{{"a", "<b>"}});
    }
  });
  Conn c(port_);
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* type;    // "" for absent
    const char* length;  // "" for absent
    std::string body;
    bool chunked;
  };
  const Case cases[] = {
      {"GET", "/html", 200, "text/html; charset=utf-8", "30", "  <!DOCTYPE html><html></html>",
       false},
      {"GET", "/empty", 201, "", "0", "", false},
      {"GET", "/nocontent", 204, "", "", "", false},
      {"GET", "/big", 200, "text/plain; charset=utf-8", "",
       std::string(100000, 'a') + std::string(50000, 'b'), true},
      {"GET", "/declared", 200, "", "4", "abcd", false},
      {"GET", "/error", 418, "text/plain; charset=utf-8", "5", "oops\n", false},
      {"GET", "/json", 200, "application/json", "22", "{\"a\":\"\\u003cb\\u003e\"}\n", false},
      {"HEAD", "/json", 200, "application/json", "22", "", false},
      {"HEAD", "/empty", 201, "", "", "", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.path);
    ASSERT_TRUE(c.SendRequest(k.method, k.path));
    auto r = c.Read(10s, std::string(k.method) == "HEAD");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->header("Content-Type"), k.type);
    EXPECT_EQ(r->header("Content-Length"), k.length);
    EXPECT_EQ(r->body, k.body);
    EXPECT_EQ(r->chunked, k.chunked);
  }
  // Nothing stray followed the HEAD replies: the connection still reads cleanly.
  ASSERT_TRUE(c.SendRequest("GET", "/empty"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
}

TEST_F(HttpServerTest, KeptPiecesGoOutWhole) {
  // A large piece that no socket buffer takes at once, so the rest goes out
  // from the I/O thread after the handler has returned and dropped its own
  // references: the kept owner must hold the bytes until then.
  std::string big(8 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  startServer([&](ResponseWriter& w, Request& r) {
    auto owner = std::make_shared<std::string>(big);
    std::string head = "<p>" + r.path + "</p>";
    const std::string_view parts[] = {head, "", std::string_view(*owner).substr(0, 100),
                                      std::string_view(*owner).substr(100)};
    const std::string mode = r.query.Get("mode");
    size_t total = head.size() + owner->size();
    if (mode == "wrong") ++total;  // a length that does not match: written in turn
    w.header().Set("Content-Type", "text/plain");
    if (mode != "undeclared") w.header().Set("Content-Length", std::to_string(total));
    // head is a local the reply no longer needs once WriteKept has it.
    struct Both {
      std::shared_ptr<std::string> big;
      std::string head;
    };
    auto keep = std::make_shared<Both>(Both{owner, head});
    const std::string_view kept[] = {keep->head, parts[1], parts[2], parts[3]};
    if (mode == "after") {
      // Something written before: the pieces are copied in turn.
      (void)w.Write(head);
      (void)w.WriteKept(keep, std::span<const std::string_view>(kept).subspan(1));
      return;
    }
    (void)w.WriteKept(keep, kept);
  });
  Conn c(port_);
  for (const char* mode : {"kept", "undeclared", "after", "kept"}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(c.SendRequest("GET", std::string("/x?mode=") + mode));
    auto r = c.Read(20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body == "<p>/x</p>" + big) << r->body.size() << " bytes";
  }
  // A declared length the pieces do not fill is not sent as if whole.
  ASSERT_TRUE(c.SendRequest("GET", "/x?mode=wrong"));
  EXPECT_FALSE(c.Read(5s));
  EXPECT_TRUE(c.ClosedWithin(5s));
}

TEST_F(HttpServerTest, FlushStreamsBeforeTheHandlerReturns) {
  Gate more;
  startServer([&](ResponseWriter& w, Request&) {
    (void)w.Write("first");
    EXPECT_TRUE(w.Flush());
    more.Wait();
    (void)w.Write("second");
  });
  Conn c(port_);
  ASSERT_TRUE(c.SendRequest("GET", "/"));
  std::string got = c.ReadSome(5s);
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
  EXPECT_NE(got.find("5\r\nfirst\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("second"), std::string::npos);
  more.Open();
  std::string rest;
  while (rest.find("0\r\n\r\n") == std::string::npos) {
    std::string s = c.ReadSome(5s);
    if (s.empty()) break;
    rest += s;
  }
  EXPECT_EQ(rest, "6\r\nsecond\r\n0\r\n\r\n");
}

}  // namespace
}  // namespace quillery::http::testing
