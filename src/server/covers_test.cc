// Covers in the formats EPUB allows, converted and thumbnailed with libvips.
#include "server/covers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <filesystem>

#include "testutil/fake_process.h"
#include "writer/files.h"

namespace quillery::server {
namespace {

using ::testing::HasSubstr;

// An image of w x h pixels (bands 3, or 4 with transparency) saved in the
// format of a file name suffix, e.g. ".webp".
std::string image(int w, int h, const char* suffix, int bands = 3) {
  // Asking for a size starts libvips as the code under test does.
  (void)imageSize("");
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
    auto out = coverForEPUB(in);
    ASSERT_TRUE(out) << out.error().message();
    if (c.kept) {
      EXPECT_EQ(*out, in);
    } else {
      auto type = writer::SniffImage(*out);
      ASSERT_TRUE(type);
      EXPECT_EQ(type->MediaType, "image/jpeg");
      EXPECT_EQ(imageSize(*out), std::make_pair(300, 450));
    }
  }
}

TEST(CoverImageTest, NotAnImageOrTooLargeIsRefused) {
  EXPECT_FALSE(coverForEPUB("<html>not an image</html>"));
  EXPECT_FALSE(coverForEPUB(""));
  // A PNG header of 10,000 x 10,000 pixels is refused before it is decoded.
  std::string big = image(10000, 10000, ".png", 1);
  auto r = coverForEPUB(big);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("refused"));
  EXPECT_EQ(imageSize("nothing"), std::make_pair(0, 0));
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
    auto t = thumbnailOf(image(c.w, c.h, ".png"));
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(writer::SniffImage(*t)->MediaType, "image/jpeg");
    EXPECT_EQ(imageSize(*t), c.want) << c.w << "x" << c.h;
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
  EXPECT_EQ(imageSize(*data), std::make_pair(341, 512));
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

}  // namespace
}  // namespace quillery::server
