// Tests of the metadata file: its text, and the rules of reading it back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "writer/test_writer.h"
#include "writer/writer.h"

namespace quillery::writer {
namespace {

namespace fs = std::filesystem;
using scraper::BookMeta;
using ::testing::StartsWith;
using testing::WriterTest;

// Compares the exact text of a full and a minimal record, then reads each back, so that the
// encoder and decoder are held to the same format.
TEST_F(WriterTest, MetadataFileText) {
  // The genre "yes" must come out quoted, since YAML readers may take a bare yes as a boolean. The
  // summary has a blank line, which is written without indentation, and no final newline, hence
  // the |- block style in the expected text.
  BookMeta full{"shadow-slave",
                "Shadow Slave",
                "Guiltythree",
                "/images/shadow.jpg",
                "Ongoing",
                {"Action", "Sci-fi", "yes"},
                "Growing up in poverty.\nSunny found himself…\n\nÇa commence.",
                2500,
                "https://novelfire.net/book/shadow-slave",
                7,
                "en-GB"};
  ASSERT_TRUE(w_->WriteMetadata(full));
  EXPECT_EQ(get("shadow-slave/metadata.yaml"),
            "slug: shadow-slave\n"
            "title: Shadow Slave\n"
            "author: Guiltythree\n"
            "cover: /images/shadow.jpg\n"
            "status: Ongoing\n"
            "genres:\n"
            "  - Action\n"
            "  - Sci-fi\n"
            "  - \"yes\"\n"
            "summary: |-\n"
            "  Growing up in poverty.\n"
            "  Sunny found himself…\n"
            "\n"
            "  Ça commence.\n"
            "total_chapters: 2500\n"
            "source_url: https://novelfire.net/book/shadow-slave\n"
            "ranking: 7\n"
            "language: en-GB\n");
  auto back = w_->ReadMetadata("shadow-slave");
  ASSERT_TRUE(back.has_value());
  // The outer check is for a read error, the inner one for an absent book; both must pass before
  // the double dereference below.
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, full);

  // The title 123 has to be quoted to stay a string, and the unset author still appears as an
  // empty string. The other unset fields leave no line at all.
  BookMeta minimal;
  minimal.Slug = "m";
  minimal.Title = "123";
  minimal.SourceURL = "https://novelfire.net/book/m";
  ASSERT_TRUE(w_->WriteMetadata(minimal));
  EXPECT_EQ(get("m/metadata.yaml"),
            "slug: m\n"
            "title: \"123\"\n"
            "author: \"\"\n"
            "source_url: https://novelfire.net/book/m\n");
  // Equality here shows that the omitted keys come back as empty strings, an empty list and zeros.
  EXPECT_EQ(**w_->ReadMetadata("m"), minimal);
}

TEST_F(WriterTest, MetadataReadingRules) {
  // Unknown keys are ignored, a missing ranking is 0, the slug is as stored.
  put("a/metadata.yaml",
      "slug: other\ntitle: A\nauthor: X\nrating: 4.5\nextra:\n  nested: [1, 2]\nsource_url: u\n");
  auto a = w_->ReadMetadata("a");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(a->has_value());
  EXPECT_EQ((*a)->Slug, "other");
  EXPECT_EQ((*a)->Title, "A");
  EXPECT_EQ((*a)->Ranking, 0);

  // Absent book: not found, no error.
  auto absent = w_->ReadMetadata("absent");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  // An empty file is an empty record.
  put("empty/metadata.yaml", "");
  EXPECT_EQ(**w_->ReadMetadata("empty"), BookMeta{});

  // Each row fails at a different check: the first in the parser, the second because its root is a
  // scalar, the rest in the typed field readers. The quoted "5" is a string, so it is refused as a
  // count.
  struct Bad {
    std::string slug, text;
  } bad[] = {
      {"syntax", "title: [unclosed\n"},
      {"scalar", "just text\n"},
      {"count", "title: T\ntotal_chapters: many\n"},
      {"quotedcount", "title: T\ntotal_chapters: \"5\"\n"},
      {"genres", "title: T\ngenres: Action\n"},
      {"title", "title: [a, b]\n"},
  };
  for (const auto& b : bad) {
    put(b.slug + "/metadata.yaml", b.text);
    auto r = w_->ReadMetadata(b.slug);
    ASSERT_FALSE(r.has_value()) << b.slug;
    // Only the prefix up to the file's path is compared; the reason after it depends on the
    // failing check.
    EXPECT_THAT(r.error().message(), StartsWith("writer: unmarshal metadata " + root_ + "/" +
                                                b.slug + "/metadata.yaml: "));
  }

  // A metadata path that is a directory is a read failure, not an absence.
  fs::create_directories(root_ + "/dir/metadata.yaml");
  auto d = w_->ReadMetadata("dir");
  ASSERT_FALSE(d.has_value());
  EXPECT_THAT(d.error().message(),
              StartsWith("writer: read metadata " + root_ + "/dir/metadata.yaml: "));
  // ReadMetadata turns a not-found error into an empty optional, so this one must not count as not
  // found.
  EXPECT_FALSE(d.error().IsNotFound());
}

}  // namespace
}  // namespace quillery::writer
