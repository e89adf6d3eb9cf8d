// Tests of the ranking file and of the ranking page cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "writer/test_writer.h"
#include "writer/writer.h"

namespace quillery::writer {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using testing::WriterTest;

TEST_F(WriterTest, RankingFile) {
  // A library without the file reads as an empty list, while RankingFileInfo reports the same
  // state as a not-found error, so a caller that must tell "never written" from "written empty"
  // has to ask the latter.
  auto empty = w_->ReadRankingItems();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto info = w_->RankingFileInfo();
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(info.error().IsNotFound());

  // Between them the two items leave each optional text field and the genres empty once, so the
  // expected output shows that empty values drop their key instead of being written as "" or [].
  std::vector<RankingItem> items = {
      {1, "a-b", "Tom & Jerry <3>", "", "https://x/c.jpg", "", {}, "https://x/book/a-b"},
      {2,
       "c",
       "Zwei\xE2\x80\xA8"
       "Ç",
       "Au",
       "",
       "Ongoing",
       {"Action", "Drama"},
       ""},
  };
  // The slack of five seconds is needed because a file system may stamp files with a coarser
  // clock, which can put the modification time slightly before a time taken just ahead of the
  // write.
  auto before = std::chrono::system_clock::now() - std::chrono::seconds(5);
  ASSERT_TRUE(w_->WriteRanking(items));
  EXPECT_EQ(get("ranking.json"),
            "[\n"
            "  {\n"
            "    \"rank\": 1,\n"
            "    \"slug\": \"a-b\",\n"
            "    \"title\": \"Tom \\u0026 Jerry \\u003c3\\u003e\",\n"
            "    \"cover\": \"https://x/c.jpg\",\n"
            "    \"source_url\": \"https://x/book/a-b\"\n"
            "  },\n"
            "  {\n"
            "    \"rank\": 2,\n"
            "    \"slug\": \"c\",\n"
            "    \"title\": \"Zwei\\u2028Ç\",\n"
            "    \"author\": \"Au\",\n"
            "    \"status\": \"Ongoing\",\n"
            "    \"genres\": [\n"
            "      \"Action\",\n"
            "      \"Drama\"\n"
            "    ]\n"
            "  }\n"
            "]");
  EXPECT_EQ(*w_->ReadRankingItems(), items);
  info = w_->RankingFileInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_GT(info->ModTime, before);
  EXPECT_EQ(info->Size, static_cast<int64_t>(get("ranking.json").size()));

  // The file is replaced, not merged.
  ASSERT_TRUE(w_->WriteRanking({items[1]}));
  EXPECT_EQ(*w_->ReadRankingItems(), std::vector<RankingItem>{items[1]});
}

TEST_F(WriterTest, RankingFileReading) {
  // The field want counts only when ok is true. The accepted cases show the leniency of the
  // reader: an unknown key is ignored, null genres become an empty list and a null element becomes
  // a default item. Wrong types are refused, and so is 18446744073709551615, which is 2^64-1 and
  // past the signed 64-bit range.
  struct Case {
    std::string text;
    bool ok;
    std::vector<RankingItem> want;
  } cases[] = {
      {R"([{"rank": 3, "slug": "s", "extra": {"x": 1}, "genres": null}, null])",
       true,
       {RankingItem{3, "s", "", "", "", "", {}, ""}, RankingItem{}}},
      {"null", true, {}},
      {"[]", true, {}},
      {"[{\"title\": \"caf\\u00e9\"}]",
       true,
       {RankingItem{0, "", "caf\xC3\xA9", "", "", "", {}, ""}}},
      {"[{\"rank\": 1", false, {}},  // a partial file
      {"", false, {}},
      {"{\"rank\": 1}", false, {}},
      {"[{\"rank\": \"1\"}]", false, {}},
      {"[{\"rank\": 1.5}]", false, {}},
      {"[{\"rank\": 18446744073709551615}]", false, {}},
      {"[{\"genres\": \"Action\"}]", false, {}},
      {"[{\"genres\": [1]}]", false, {}},
      {"[{\"title\": 5}]", false, {}},
      {"[1]", false, {}},
  };
  for (const auto& c : cases) {
    // Writing the file by hand goes round WriteRanking, which could not produce these malformed
    // texts.
    put("ranking.json", c.text);
    auto r = w_->ReadRankingItems();
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_THAT(r.error().message(), StartsWith("writer: parse ranking json: ")) << c.text;
    }
  }
}

TEST_F(WriterTest, RankingPageCache) {
  // The tests go through the scraper's interface, so they also prove that a shared Writer converts
  // to it.
  std::shared_ptr<scraper::RankingPageCacher> cache = w_;
  auto none = cache->ReadRankingPageCache(1);
  ASSERT_TRUE(none.has_value());
  // A miss is a success with an empty string, not an error.
  EXPECT_EQ(*none, "");

  std::string html = "<html>\r\n<body>Rang 3 \xE2\x80\x94 \0 tail</body></html>";
  // The explicit length keeps the leading NUL: one byte for it and six for the letters make 7.
  // Without the length the string would end at the NUL and add nothing.
  html += std::string("\0binary", 7);
  ASSERT_TRUE(cache->WriteRankingPageCache(3, html));
  EXPECT_EQ(*cache->ReadRankingPageCache(3), html);
  EXPECT_EQ(get("_ranking_cache/page-3.html"), html);
  ASSERT_TRUE(cache->WriteRankingPageCache(3, "newer"));
  EXPECT_EQ(*cache->ReadRankingPageCache(3), "newer");
  EXPECT_EQ(*cache->ReadRankingPageCache(2), "");

  // An empty file cannot be told from a miss, since both read as an empty string.
  put("_ranking_cache/page-4.html", "");
  auto empty = cache->ReadRankingPageCache(4);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");

  // A directory in the place of the page exists but cannot be read as a file, so this is an error
  // and not a miss.
  fs::create_directories(root_ + "/_ranking_cache/page-5.html");
  auto dir = cache->ReadRankingPageCache(5);
  ASSERT_FALSE(dir.has_value());
  EXPECT_THAT(dir.error().message(), StartsWith("writer: read ranking page cache page 5: "));

  Writer blocked(tmp_ + "/blocked");
  // The stream is a temporary, closed at the end of this statement, so the plain file is in place
  // before the write below tries to make a directory of the same name.
  std::ofstream(tmp_ + "/blocked") << "a file where the root should be";
  auto st = blocked.WriteRankingPageCache(1, "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "writer: mkdir ranking cache " + tmp_ +
                                      "/blocked/_ranking_cache: mkdir " + tmp_ +
                                      "/blocked: not a directory");
}

// A cached page is used for a day after it was fetched; an older one is a
// miss, and writing the page again makes it fresh.
TEST_F(WriterTest, RankingPageCacheExpiresAfterADay) {
  ASSERT_TRUE(w_->WriteRankingPageCache(1, "<html>page one</html>"));
  std::string path = root_ + "/_ranking_cache/page-1.html";
  // Moving the modification time back ages the page without waiting, because freshness is judged
  // by that time.
  auto age = [&](std::chrono::seconds a) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - a);
  };
  struct Case {
    std::chrono::seconds age;
    bool fresh;
  };
  // The middle cases lie one minute to either side of 24 hours, so the time the test itself takes
  // cannot tip them over.
  const Case cases[] = {
      {std::chrono::hours(0), true},
      {std::chrono::hours(23) + std::chrono::minutes(59), true},
      {std::chrono::hours(24) + std::chrono::minutes(1), false},
      {std::chrono::hours(24 * 30), false},
  };
  for (const auto& c : cases) {
    age(c.age);
    auto got = w_->ReadRankingPageCache(1);
    ASSERT_TRUE(got.has_value()) << c.age.count();
    EXPECT_EQ(*got, c.fresh ? "<html>page one</html>" : "") << c.age.count();
  }
  // The stale file stays where it is until the page is fetched again.
  EXPECT_EQ(get("_ranking_cache/page-1.html"), "<html>page one</html>");
  ASSERT_TRUE(w_->WriteRankingPageCache(1, "<html>again</html>"));
  EXPECT_EQ(*w_->ReadRankingPageCache(1), "<html>again</html>");
}

}  // namespace
}  // namespace quillery::writer
