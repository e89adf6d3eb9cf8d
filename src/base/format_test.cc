/*
 * Pins the exact text of formatted messages and durations, and checks that a cause attached with
 * %w stays visible to the kind tests while %s copies only the text.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace quillery {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(FormatTest, Verbs) {
  EXPECT_EQ(Format("unknown command %q; use 'run' or 'serve'", "help"),
            "unknown command \"help\"; use 'run' or 'serve'");
  EXPECT_EQ(Format("http: unexpected status %d: %s", 404, ""), "http: unexpected status 404: ");
  // 1.005 is stored as a double slightly below that value, so it rounds down to 1.00; 0.25 is an
  // exact tie and goes to the even digit, 0.2.
  EXPECT_EQ(Format("%.2f|%.1f|%.2f", 1.005, 0.25, 2.0), "1.00|0.2|2.00");
  EXPECT_EQ(Format("100%% %v %v", true, -5), "100% true -5");
  EXPECT_EQ(Format("%s and %s", "one"), "one and %!s(MISSING)");
}

TEST(FormatTest, ErrorfKeepsTheCause) {
  Error cause = CanceledError();
  Error mid = Errorf("chapter %d fetch: %w", 7, cause);
  Error top = Errorf("orchestrator: context cancelled: %w", mid);
  EXPECT_EQ(top.message(), "orchestrator: context cancelled: chapter 7 fetch: context canceled");
  // The cancellation sits two levels down, so the test passes only if the whole chain is walked.
  EXPECT_TRUE(top.IsCanceled());
  EXPECT_FALSE(top.IsDeadline());
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->message(), "chapter 7 fetch: context canceled");

  // %s prints an error's text without attaching it.
  Error plain = Errorf("failed: %s", cause);
  EXPECT_FALSE(plain.IsCanceled());
  EXPECT_EQ(plain.message(), "failed: context canceled");

  // The temporary error lives until the end of this statement, and by then the new error holds its
  // own copy as the cause.
  Error missing = Errorf("writer: read metadata %s: %w", "/x", Error("no such file", ErrorKind::kNotFound));
  EXPECT_TRUE(missing.IsNotFound());
}

TEST(FormatTest, Durations) {
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {milliseconds(250), "250ms"},
      {nanoseconds(1234567), "1.234567ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(6), "6s"},
      {seconds(96), "1m36s"},
      {seconds(3723), "1h2m3s"},
      {seconds(3600), "1h0m0s"},
      {milliseconds(61500), "1m1.5s"},
      {-seconds(6), "-6s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

}  // namespace
}  // namespace quillery
