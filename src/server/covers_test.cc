// Covers in the formats EPUB allows, converted and thumbnailed with libvips.
#include "server/covers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

#include "http/test_http_server.h"

#include "testutil/fake_process.h"
#include "writer/files.h"

namespace quillery::server {
namespace {

using ::testing::HasSubstr;

// An image of w x h pixels (bands 3, or 4 with transparency) saved in the
// format of a file name suffix, e.g. ".webp".
std::string image(int w, int h, const char* suffix, int bands = 3) {
  // Asking for a size starts libvips as the code under test does.
  (void)ImageSize("");
  VipsImage* black = nullptr;
  EXPECT_EQ(vips_black(&black, w, h, "bands", bands, nullptr), 0);
  VipsImage* lit = nullptr;
  // A mid grey, so that a flattened or converted image is not all black.
  EXPECT_EQ(vips_linear1(black, &lit, 1.0, 128.0, "uchar", TRUE, nullptr), 0);
  g_object_unref(black);
  void* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(vips_image_write_to_buffer(lit, suffix, &buf, &len, nullptr), 0)
      << suffix << vips_error_buffer();
  g_object_unref(lit);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

TEST(CoverImageTest, FormatsEPUBAllowsAreKeptOthersBecomeJPEG) {
  struct Case {
    const char* suffix;
    int bands;
    bool kept;  // the same bytes; else a JPEG of the same size
  } cases[] = {
      {".jpg", 3, true},  {".png", 4, true},   {".gif", 3, true},
      {".webp", 3, false}, {".webp", 4, false}, {".tif", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    std::string in = image(300, 450, c.suffix, c.bands);
    ASSERT_FALSE(in.empty());
    auto out = CoverForEPUB(in);
    ASSERT_TRUE(out) << out.error().message();
    if (c.kept) {
      EXPECT_EQ(*out, in);
    } else {
      auto type = writer::SniffImage(*out);
      ASSERT_TRUE(type);
      EXPECT_EQ(type->MediaType, "image/jpeg");
      EXPECT_EQ(ImageSize(*out), std::make_pair(300, 450));
    }
  }
}

TEST(CoverImageTest, NotAnImageOrTooLargeIsRefused) {
  EXPECT_FALSE(CoverForEPUB("<html>not an image</html>"));
  EXPECT_FALSE(CoverForEPUB(""));
  // A PNG header of 10,000 x 10,000 pixels is refused before it is decoded.
  std::string big = image(10000, 10000, ".png", 1);
  auto r = CoverForEPUB(big);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("refused"));
  EXPECT_EQ(ImageSize("nothing"), std::make_pair(0, 0));
}

TEST(CoverImageTest, ThumbnailFitsFiveHundredTwelvePixelsAndIsNeverEnlarged) {
  struct Case {
    int w, h;
    std::pair<int, int> want;
  } cases[] = {
      {1200, 1800, {341, 512}},
      {1800, 1200, {512, 341}},
      {512, 512, {512, 512}},
      {200, 300, {200, 300}},
  };
  for (const auto& c : cases) {
    auto t = ThumbnailOf(image(c.w, c.h, ".png"));
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(writer::SniffImage(*t)->MediaType, "image/jpeg");
    EXPECT_EQ(ImageSize(*t), c.want) << c.w << "x" << c.h;
  }
}

TEST(CoverImageTest, StoreKeepsAConvertedCoverAndItsThumbnail) {
  std::string root = testutil::MakeTempDir();
  auto w = writer::New(root);
  scraper::BookMeta m;
  m.Slug = "webp-book";
  m.Title = "W";
  m.Cover = "https://site.test/covers/w.webp";
  ASSERT_TRUE(w->WriteMetadata(m));
  int fetches = 0;
  std::string webp = image(900, 1350, ".webp");
  CoverStore store(
      w,
      [&](const Context&, const std::string& url) -> Result<std::string> {
        ++fetches;
        EXPECT_EQ(url, m.Cover);
        return webp;
      },
      Logger::Discard());
  auto cover = store.Get(Context::Background(), m);
  ASSERT_TRUE(cover);
  EXPECT_EQ(cover->Type.MediaType, "image/jpeg");
  EXPECT_EQ(cover->Path, root + "/webp-book/cover.jpg");
  // The thumbnail was made with the cover.
  auto thumb = writer::FindThumbnail(*w, m.Slug);
  ASSERT_TRUE(thumb);
  auto data = writer::ReadFile(thumb->Path);
  ASSERT_TRUE(data);
  EXPECT_EQ(ImageSize(*data), std::make_pair(341, 512));
  // Both are kept: later asks fetch nothing.
  EXPECT_TRUE(store.Thumbnail(Context::Background(), m));
  EXPECT_TRUE(store.Get(Context::Background(), m));
  EXPECT_EQ(fetches, 1);
  // A thumbnail lost or older than its cover is made again.
  std::filesystem::remove(thumb->Path);
  EXPECT_TRUE(store.Thumbnail(Context::Background(), m));
  EXPECT_TRUE(std::filesystem::exists(thumb->Path));
  EXPECT_EQ(fetches, 1);
  testutil::RemoveTree(root);
}

TEST(CoverImageTest, OnlyAWholeImageIsKept) {
  std::string jpeg = image(300, 450, ".jpg");
  std::string png = image(300, 450, ".png");
  std::string gif = image(300, 450, ".gif");
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"JPEG cut in half", jpeg.substr(0, jpeg.size() / 2)},
      {"JPEG without its last quarter", jpeg.substr(0, jpeg.size() * 3 / 4)},
      {"PNG cut in half", png.substr(0, png.size() / 2)},
      {"GIF cut in half", gif.substr(0, gif.size() / 2)},
      {"JPEG header over noise", jpeg.substr(0, 700) + std::string(4000, '\x5a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first bytes are an image's: only decoding it whole tells.
    ASSERT_TRUE(writer::SniffImage(c.data));
    EXPECT_FALSE(CoverForEPUB(c.data));
  }
  EXPECT_TRUE(CoverForEPUB(jpeg));
  // A cover kept before is still thumbnailed as it is.
  EXPECT_TRUE(ThumbnailOf(jpeg));
}

// A store over a fresh library with one book per slug, all with covers to
// fetch.
struct StoreFixture {
  std::string root = testutil::MakeTempDir();
  std::shared_ptr<writer::Writer> w = writer::New(root);
  ~StoreFixture() { testutil::RemoveTree(root); }
  scraper::BookMeta book(const std::string& slug) {
    scraper::BookMeta m;
    m.Slug = slug;
    m.Title = slug;
    m.Cover = "https://site.test/covers/" + slug + ".jpg";
    EXPECT_TRUE(w->WriteMetadata(m));
    return m;
  }
};

TEST(CoverStoreTest, ATruncatedCoverIsNoCover) {
  StoreFixture f;
  auto m = f.book("cut");
  std::string jpeg = image(300, 450, ".jpg");
  int fetches = 0;
  CoverStore store(
      f.w,
      [&](const Context&, const std::string&) -> Result<std::string> {
        ++fetches;
        return jpeg.substr(0, jpeg.size() / 2);
      },
      Logger::Discard());
  EXPECT_FALSE(store.Get(Context::Background(), m));
  EXPECT_FALSE(writer::FindCover(*f.w, m.Slug));
  EXPECT_FALSE(writer::FindThumbnail(*f.w, m.Slug));
  // The failure is remembered: the next ask does not fetch again.
  EXPECT_FALSE(store.Get(Context::Background(), m));
  EXPECT_EQ(fetches, 1);
}

TEST(CoverStoreTest, ConcurrentAsksForOneCoverShareOneFetch) {
  StoreFixture f;
  auto m = f.book("shared");
  std::string png = image(300, 450, ".png");
  std::atomic<int> fetches{0};
  http::testing::Gate release;
  auto fetch = [&](const Context&, const std::string&) -> Result<std::string> {
    ++fetches;
    // Held until the other asks are waiting.
    release.Wait();
    return png;
  };
  // Two stores over one library, as a scrape and the server have.
  CoverStore a(f.w, fetch, Logger::Discard());
  CoverStore b(f.w, fetch, Logger::Discard());
  constexpr int kAsks = 12;
  std::atomic<int> got{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kAsks; ++i) {
    threads.emplace_back([&, i] {
      auto cover = (i % 2 ? a : b).Get(Context::Background(), m);
      if (cover && cover->Type.MediaType == "image/png") ++got;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  release.Open();
  for (auto& t : threads) t.join();
  EXPECT_EQ(fetches.load(), 1);
  EXPECT_EQ(got.load(), kAsks);
}

TEST(CoverStoreTest, AWaiterTakesOverAFetchWhoseRequestWentAway) {
  StoreFixture f;
  auto m = f.book("abandoned");
  std::string png = image(30, 45, ".png");
  std::atomic<int> fetches{0};
  std::latch first_started(1);
  auto [first_ctx, cancel_first] = WithCancel(Context::Background());
  CoverStore store(
      f.w,
      [&](const Context& ctx, const std::string&) -> Result<std::string> {
        if (++fetches == 1) {
          first_started.count_down();
          // The first request waits until it is cancelled.
          EXPECT_TRUE(http::testing::WaitDone(ctx, std::chrono::seconds(10)));
          return Fail("cancelled");
        }
        return png;
      },
      Logger::Discard());
  std::thread first([&, ctx = first_ctx] { EXPECT_FALSE(store.Get(ctx, m)); });
  first_started.wait();
  std::optional<writer::CoverFile> second;
  std::thread waiter([&] { second = store.Get(Context::Background(), m); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  cancel_first();
  first.join();
  waiter.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(fetches.load(), 2);
}

TEST(CoverStoreTest, OnlyAFewCoversAreFetchedAtOnce) {
  StoreFixture f;
  std::string png = image(30, 45, ".png");
  std::atomic<int> running{0}, most{0};
  http::testing::Gate release;
  CoverStore store(
      f.w,
      [&](const Context&, const std::string&) -> Result<std::string> {
        int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        release.Wait();
        --running;
        return png;
      },
      Logger::Discard());
  constexpr int kBooks = 3 * kMaxCoverFetches;
  std::vector<scraper::BookMeta> books;
  for (int i = 0; i < kBooks; ++i) books.push_back(f.book("book-" + std::to_string(i)));
  std::atomic<int> got{0};
  std::vector<std::thread> threads;
  for (const auto& m : books) {
    threads.emplace_back([&, m] {
      if (store.Get(Context::Background(), m)) ++got;
    });
  }
  for (int i = 0; i < 200 && running.load() < kMaxCoverFetches; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(running.load(), kMaxCoverFetches);
  release.Open();
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), kMaxCoverFetches);
  EXPECT_EQ(got.load(), kBooks);
}

}  // namespace
}  // namespace quillery::server
