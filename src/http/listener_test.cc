// Tests of binding the listening socket: a taken address, bad addresses, and
// the empty host that listens on every interface.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "http/http_server.h"
#include "http/test_client.h"

namespace quillery::http::testing {
namespace {

// The second bind must fail although OpenAcceptor sets reuse_address, since the first socket is
// already listening. The message pins the name of the failed step and the system's own error text.
TEST(HttpServerListenTest, ReportsAnAddressInUse) {
  HttpServer first(
      {}, [](ResponseWriter&, Request&) {}, nullptr);
  ASSERT_TRUE(first.Listen("127.0.0.1:0"));
  HttpServer second(
      {}, [](ResponseWriter&, Request&) {}, nullptr);
  std::string addr = "127.0.0.1:" + std::to_string(first.Port());
  Status st = second.Listen(addr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen tcp " + addr + ": bind: Address already in use");
  // One address has no port; the other uses .invalid, a domain reserved never to resolve.
  EXPECT_FALSE(second.Listen("127.0.0.1"));
  EXPECT_FALSE(second.Listen("no-such-host.invalid:80"));
}

TEST(HttpServerListenTest, AnEmptyHostListensOnEveryInterface) {
  HttpServer s(
      {}, [](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, nullptr);
  ASSERT_TRUE(s.Listen(":0"));
  // Serve blocks until Shutdown, so it needs its own thread. The client may connect before Serve
  // accepts, because Listen has already made the socket queue connections.
  std::thread t([&] { (void)s.Serve(); });
  Conn c(s.Port());
  ASSERT_TRUE(c.SendRequest("GET", "/"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_TRUE(s.Shutdown(Context::Background()));
  t.join();
}

}  // namespace
}  // namespace quillery::http::testing
