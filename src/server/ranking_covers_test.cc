// The ranking's covers: which addresses count as the source site's, the
// addresses the page names, and the kept thumbnails with their one fetch.
#include "server/ranking_covers.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "testutil/fake_process.h"
#include "writer/files.h"

namespace quillery::server {
namespace {

std::string png(int w, int h) {
  (void)ImageSize("");
  VipsImage* black = nullptr;
  EXPECT_EQ(vips_black(&black, w, h, "bands", 3, nullptr), 0);
  void* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(vips_image_write_to_buffer(black, ".png", &buf, &len, nullptr), 0);
  g_object_unref(black);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

writer::RankingItem item(std::string slug, std::string cover, std::string source = "") {
  writer::RankingItem it;
  it.Slug = std::move(slug);
  it.Cover = std::move(cover);
  it.SourceURL = std::move(source);
  return it;
}

TEST(RankingCoverTest, OnlyTheSourceSitesAddressesAreFetched) {
  const std::string site = "https://www.site.net";
  struct Case {
    std::string cover, source, want;
  } cases[] = {
      {"https://www.site.net/covers/a.jpg", "", "https://www.site.net/covers/a.jpg"},
      // Root-relative, against the book's page on the site.
      {"/covers/a.jpg", "https://www.site.net/book/a", "https://www.site.net/covers/a.jpg"},
      // An image host of the site's own domain.
      {"https://img.site.net/a.jpg", "", "https://img.site.net/a.jpg"},
      {"https://site.net.evil.test/a.jpg", "", ""},
      {"https://evilsite.net/a.jpg", "", ""},
      {"https://other.test/a.jpg", "", ""},
      {"https://www.site.net:8443/a.jpg", "", ""},
      {"https://img.site.net:8443/a.jpg", "", ""},
      {"https://user@www.site.net/a.jpg", "", ""},
      {"http://www.site.net/a.jpg", "", ""},  // port 80 is not the site's 443
      {"file:///etc/passwd", "", ""},
      {"javascript:alert(1)", "", ""},
      {"", "", ""},
      // A relative cover of a book whose page is elsewhere is not the site's.
      {"/a.jpg", "https://other.test/book/a", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SourceCoverURL(item("a", c.cover, c.source), site), c.want) << c.cover;
  }
  // A site on loopback (the stand-in): its own host and port only.
  EXPECT_EQ(SourceCoverURL(item("a", "http://127.0.0.1:5000/c.jpg"), "http://127.0.0.1:5000"),
            "http://127.0.0.1:5000/c.jpg");
  EXPECT_EQ(SourceCoverURL(item("a", "http://127.0.0.1:5001/c.jpg"), "http://127.0.0.1:5000"), "");
}

TEST(RankingCoverTest, PagesNameQuilleryAddressesOnly) {
  const std::string site = "https://www.site.net";
  EXPECT_EQ(RankingCoverAddress(item("a b", "https://www.site.net/a.jpg"), false, site),
            "/ranking/covers/a%20b");
  EXPECT_EQ(RankingCoverAddress(item("a", "https://www.site.net/a.jpg"), true, site),
            "/books/a/thumbnail");
  EXPECT_EQ(RankingCoverAddress(item("a", "https://other.test/a.jpg"), false, site), "");
  EXPECT_EQ(RankingCoverAddress(item("a", ""), true, site), "");
}

TEST(RankingCoverTest, KeepsAThumbnailFetchedOnceAndRemembersFailures) {
  const std::string root = testutil::MakeTempDir();
  const std::string dir = writer::JoinPath(root, "_ranking_cache/covers");
  std::atomic<int> calls{0};
  const std::string big = png(1200, 1800);
  auto fetch = [&](const Context&, const std::string& url) -> Result<std::string> {
    calls++;
    // Slow enough that every request below arrives while it runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (url.ends_with("/good.png")) return big;
    if (url.ends_with("/page.html")) return std::string("<html>no image</html>");
    return Fail(Error("fetch " + url + ": 404"));
  };
  auto log = std::make_shared<Logger>(kLevelError + 1, [](std::string_view) {});
  {
    RankingCovers covers(root, fetch, log);
    std::vector<std::thread> threads;
    std::atomic<int> got{0};
    for (int i = 0; i < 6; i++) {
      threads.emplace_back([&] {
        auto c = covers.Get(Context::Background(), "a", "https://s/good.png");
        if (c && ImageSize(*c) == std::make_pair(kThumbnailSize * 2 / 3, kThumbnailSize)) got++;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(got, 6);
    EXPECT_EQ(calls, 1);
    // Not an image, or no answer: no cover, and not asked again soon.
    for (const char* url : {"https://s/page.html", "https://s/gone.png"}) {
      calls = 0;
      EXPECT_FALSE(covers.Get(Context::Background(), "b", url));
      EXPECT_FALSE(covers.Get(Context::Background(), "b", url));
      EXPECT_EQ(calls, 1) << url;
    }
  }
  // The kept thumbnail outlives the process; another address is fetched.
  RankingCovers again(root, fetch, log);
  calls = 0;
  EXPECT_TRUE(again.Get(Context::Background(), "a", "https://s/good.png"));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(again.Get(Context::Background(), "a", "https://s/other/good.png"));
  EXPECT_EQ(calls, 1);
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files += e.path().extension() == ".jpg";
  EXPECT_EQ(files, 2);
}

}  // namespace
}  // namespace quillery::server
