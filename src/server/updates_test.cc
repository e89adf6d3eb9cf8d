/*
 * Drives update checks through a server started by ServerHarness, with the book planted on disk
 * before Start. Each test lets a check begin, looks at the server over HTTP while the check is
 * held, then calls Release and WaitIdle before it reads the outcome. That order is what makes the
 * "running" assertions free of races. The expected result is one failed book with no new chapters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "server/server.h"
#include "server/test_server.h"
#include "testutil/fake_process.h"

namespace quillery::server {
namespace {

using namespace std::chrono_literals;
using testing::ServerHarness;
using testutil::HttpRequest;

// The slug also ends source_url, which is how the first test recognises the request made for this
// book.
void plantBook(const std::string& root, const std::string& slug) {
  std::filesystem::create_directories(root + "/" + slug);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the server can read it.
  std::ofstream(root + "/" + slug + "/metadata.yaml")
      << "slug: " << slug << "\ntitle: Book " << slug << "\nstatus: Ongoing\n"
      << "total_chapters: 3\nsource_url: http://site.test/book/" << slug << "\n";
}

// The timed check runs by itself, beside no scrape job, and records its
// outcome, which the Updates page shows; the next one follows.
TEST(UpdateJobTest, TimedChecksRunAloneAndAreRecorded) {
  ServerHarness h;
  plantBook(h.root(), "a");
  Options opts;
  opts.update_interval = 300ms;
  h.Start(opts);
  ASSERT_TRUE(h.novel()->WaitStarted(1));
  EXPECT_EQ(h.novel()->urls(), std::vector<std::string>{"http://site.test/book/a"});
  // An update check counts as a running scrape, which is why the scrape request below gets 409.
  EXPECT_TRUE(h.server()->ScrapeRunning());

  // While it runs: no scrape job, and "Check now" shows the running check
  // instead of starting another.
  auto scrape = HttpRequest("POST", h.url("/scrape/book"), R"({"url":"http://site.test/book/b"})");
  EXPECT_EQ(scrape.status, 409);
  auto again = HttpRequest("POST", h.url("/ui/updates/check"));
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("data-state=\"running\""), std::string::npos) << again.body;
  EXPECT_NE(again.body.find("data-hx-get=\"/ui/updates/status\""), std::string::npos);
  // A second check would need a moment to show up, so the count is taken after a pause; one URL
  // then means the request joined the running check.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h.novel()->urls().size(), 1u);

  h.novel()->Release();
  ASSERT_TRUE(h.WaitIdle());
  std::ifstream f(h.root() + "/updates.json");
  auto history = ParseJSON(std::string((std::istreambuf_iterator<char>(f)), {}));
  ASSERT_TRUE(history);
  EXPECT_GT((*history)["last_check"].get<int64_t>(), 0);
  // ASSERT rather than EXPECT, since the next lines index element 0.
  ASSERT_EQ((*history)["failed"].size(), 1u);
  EXPECT_EQ((*history)["failed"][0]["slug"], "a");
  EXPECT_EQ((*history)["failed"][0]["error"], "not a book page");

  auto page = HttpRequest("GET", h.url("/updates"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("id=\"failed-checks\""), std::string::npos);
  EXPECT_NE(page.body.find("Book a"), std::string::npos);
  EXPECT_NE(page.body.find("not a book page"), std::string::npos);
  EXPECT_NE(page.body.find("checked 1 book: 0 with 0 new chapters, 1 failed"), std::string::npos);

  // The next check comes by itself an interval after the last.
  ASSERT_TRUE(h.novel()->WaitStarted(2));
  // The second check is held like the first, so it is released too and the server is idle before
  // the harness is destroyed.
  h.novel()->Release();
  ASSERT_TRUE(h.WaitIdle());
}

TEST(UpdateJobTest, IntervalZeroChecksOnlyWhenAsked) {
  ServerHarness h;
  plantBook(h.root(), "a");
  h.Start();  // update_interval 0
  // Longer than the 300ms interval of the test above, so a timer running at that pace would
  // already have started a check.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(h.novel()->urls().empty());
  auto page = HttpRequest("GET", h.url("/updates"));
  EXPECT_NE(page.body.find("Next check: off"), std::string::npos);
  EXPECT_NE(page.body.find("Last check: never"), std::string::npos);
  auto r = HttpRequest("POST", h.url("/ui/updates/check"));
  EXPECT_NE(r.body.find("data-state=\"running\""), std::string::npos) << r.body;
  ASSERT_TRUE(h.novel()->WaitStarted(1));
  h.novel()->Release();
  ASSERT_TRUE(h.WaitIdle());
  auto status = HttpRequest("GET", h.url("/ui/updates/status"));
  EXPECT_NE(status.body.find("data-state=\"done\""), std::string::npos) << status.body;
  EXPECT_NE(status.body.find("checked 1 book: 0 with 0 new chapters, 1 failed"), std::string::npos);
}

}  // namespace
}  // namespace quillery::server
