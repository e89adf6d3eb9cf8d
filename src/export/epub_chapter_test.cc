// The content document of one chapter on its own: what it keeps of the
// chapter's Markdown and what it reduces to text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "export/epub.h"

namespace quillery::exports {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(EPUBTest, ChapterDocumentKeepsOnlyReferencesAnEPUBMayHold) {
  struct Case {
    std::string name;
    std::string file;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  } cases[] = {
      {"web links stay",
       "# t\n\nSee [the site](https://example.com/a?b=1&c=2).\n",
       {"<a href=\"https://example.com/a?b=1&amp;c=2\">the site</a>"},
       {}},
      {"other links become text",
       "# t\n\n[System](notice) and [top](#top)\n",
       {"<span>System</span>", "<span>top</span>"},
       {"<a "}},
      {"images become their text",
       "# t\n\n![a map](http://example.com/map.png) here\n",
       {"a map here"},
       {"<img", "example.com"}},
      {"tables and quotes",
       "# t\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n> \"quoted\"\n",
       {"<table>", "<td>1</td>", "<blockquote>", "&#8220;quoted&#8221;"},
       {}},
      {"no heading line", "Just text.\n", {"<p>Just text.</p>"}, {}},
      {"blank lines before the heading", "\n\n# heading\n\nbody\n", {"<p>body</p>"}, {"heading"}},
  };
  for (const auto& c : cases) {
    auto doc = ChapterDocument("T", c.file);
    ASSERT_TRUE(doc) << c.name;
    for (const auto& h : c.has) EXPECT_THAT(*doc, HasSubstr(h)) << c.name;
    for (const auto& l : c.lacks) {
      // Only the body counts: the head holds the title.
      EXPECT_THAT(doc->substr(doc->find("<h1>")), Not(HasSubstr(l))) << c.name;
    }
  }
}

}  // namespace
}  // namespace quillery::exports
