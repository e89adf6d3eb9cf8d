/*
 * Runs FilePublisher against a real temporary directory and checks what is on the disk and what
 * each callback was told. The batch hook is the main probe: it runs on the publisher's thread
 * between the flush and the renames, so a test can inspect the directory at that moment or hold
 * the publisher there. The hook is global and captures a test's locals by reference, so it has to
 * be cleared before they are used no more. Close joins the publisher's thread, after which results
 * written by callbacks can be read without a lock.
 */
#include "writer/publisher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "testutil/fake_process.h"
#include "writer/test_helpers.h"

namespace quillery::writer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::WithFileSizeLimit;

// A file that cannot be opened gives an empty string, the same as an empty file, so callers check
// existence where the difference matters.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool isTemporary(const fs::path& p) {
  std::string name = p.filename().string();
  return name.starts_with(".") && name.ends_with(".tmp");
}

// Every temporary under dir, with its content.
std::multiset<std::string> temporaryContents(const std::string& dir) {
  // A multiset, because two temporaries with equal content must count as two.
  std::multiset<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (isTemporary(e.path())) out.insert(slurp(e.path()));
  }
  return out;
}

class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testutil::MakeTempDir(); }
  void TearDown() override {
    // Clears the hook even when an assertion ended the test early, so that the next test does not
    // call into locals that are gone.
    SetBatchDurableHookForTesting(nullptr);
    testutil::RemoveTree(dir_);
  }
  std::string dir_;
};

// The order that keeps a power loss harmless: when a batch is durable its
// files exist only as complete temporaries; the final names appear after.
TEST_F(PublisherTest, NoFileIsVisibleBeforeItsBatchIsDurable) {
  // The order must hold in both modes, whether a batch is flushed with syncfs or file by file with
  // fsync.
  for (bool batch_flush : {true, false}) {
    SCOPED_TRACE(batch_flush ? "batch flush" : "fsync per file");
    // The second pass uses the same paths, so the files of the first have to go.
    testutil::RemoveTree(dir_);
    fs::create_directories(dir_ + "/a");
    fs::create_directories(dir_ + "/b");
    const int kFiles = 60;
    std::map<std::string, std::string> want;
    // Odd files go to a and even ones to b, so a batch can span directories. Each content is
    // different: f3 is "content 3" and 300 x's, 309 bytes, so a mixed-up or cut-off file shows.
    for (int i = 0; i < kFiles; ++i) {
      std::string path = dir_ + (i % 2 ? "/a/f" : "/b/f") + std::to_string(i);
      want[path] = "content " + std::to_string(i) + std::string(static_cast<size_t>(i) * 100, 'x');
    }
    // One target exists beforehand. Until its batch is durable the hook must find "old" there, and
    // afterwards the new content must have replaced it.
    std::ofstream(dir_ + "/a/f1") << "old";

    std::mutex mu;
    std::vector<size_t> sizes;
    SetBatchDurableHookForTesting([&](const std::vector<std::string>& paths) {
      std::lock_guard<std::mutex> l(mu);
      sizes.push_back(paths.size());
      std::multiset<std::string> expected;
      for (const auto& p : paths) {
        expected.insert(want.at(p));
        std::string now = fs::exists(p) ? slurp(p) : "<none>";
        EXPECT_NE(now, want.at(p)) << p << " is visible before its batch is durable";
      }
      // Only this batch's files are in flight, each complete.
      EXPECT_EQ(temporaryContents(dir_), expected);
    });

    FilePublisher::Options opts;
    // At most 7 files per batch splits the 60 files into at least 9 batches, so the hook is
    // checked many times.
    opts.max_batch = 7;
    opts.min_interval = 1ms;
    opts.batch_flush = batch_flush;
    std::vector<int> done(kFiles, 0);
    std::vector<std::optional<Error>> errs(kFiles);
    {
      FilePublisher pub(opts);
      std::vector<std::thread> producers;
      // Thread t hands over files t, t+3, t+6 and so on, 20 each, so Publish is called
      // concurrently while no two threads share a file.
      for (int t = 0; t < 3; ++t) {
        producers.emplace_back([&, t] {
          for (int i = t; i < kFiles; i += 3) {
            std::string path = dir_ + (i % 2 ? "/a/f" : "/b/f") + std::to_string(i);
            pub.Publish(path, want.at(path), 0644, [&, i](Status st) {
              // Counting instead of setting a flag also catches a callback that runs twice. Each
              // callback touches only its own element.
              done[static_cast<size_t>(i)]++;
              if (!st) errs[static_cast<size_t>(i)] = st.error();
            });
          }
        });
      }
      for (auto& p : producers) p.join();
      pub.Close();
    }
    for (int i = 0; i < kFiles; ++i) {
      EXPECT_EQ(done[static_cast<size_t>(i)], 1) << i;
      EXPECT_FALSE(errs[static_cast<size_t>(i)].has_value())
          << errs[static_cast<size_t>(i)]->message();
    }
    for (const auto& [path, content] : want) EXPECT_EQ(slurp(path), content) << path;
    EXPECT_TRUE(temporaryContents(dir_).empty());
    // The batch sizes must add up to 60: every file passed through the hook as durable, and none
    // was in two batches.
    size_t total = 0;
    for (size_t s : sizes) {
      EXPECT_GE(s, 1u);
      EXPECT_LE(s, 7u);
      total += s;
    }
    EXPECT_EQ(total, static_cast<size_t>(kFiles));
  }
}

// Files are renamed in the order they were handed over, so a book's metadata
// is never behind the chapters handed over after it.
TEST_F(PublisherTest, OutcomesComeInHandOverOrder) {
  std::vector<int> order;
  {
    FilePublisher::Options opts;
    opts.max_batch = 5;
    // Without an interval the publisher takes whatever is queued, up to 5 files, so batch sizes
    // vary while the order must not.
    opts.min_interval = 0ms;
    FilePublisher pub(opts);
    for (int i = 0; i < 40; ++i) {
      pub.Publish(dir_ + "/f" + std::to_string(i), "x", 0644, [&, i](Status st) {
        EXPECT_TRUE(st.has_value());
        order.push_back(i);  // one publisher thread: no lock needed
      });
    }
  }  // the destructor closes
  ASSERT_EQ(order.size(), 40u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

// Makes files fail at three different steps, between two that succeed, and checks that each error
// reaches its own callback only.
TEST_F(PublisherTest, AFailureStaysWithItsFile) {
  std::ofstream(dir_ + "/big") << "old";
  fs::create_directories(dir_ + "/dir-in-the-way");
  // The missing directory fails at the open, the 64 KiB file at the write, and the directory in
  // the way at the rename. The starts stop inside the temporary's name, whose remainder is not
  // fixed. An empty error_end matches any ending.
  struct Case {
    std::string path;
    size_t size;
    std::string error_start, error_end;  // empty: no error
  } cases[] = {
      {dir_ + "/first", 10, "", ""},
      {dir_ + "/missing/file", 10, "open " + dir_ + "/missing/.file.", "no such file or directory"},
      {dir_ + "/big", 64 * 1024, "write " + dir_ + "/.big.", "file too large"},
      {dir_ + "/dir-in-the-way", 10, "rename " + dir_ + "/.dir-in-the-way.", ""},
      {dir_ + "/last", 10, "", ""},
  };
  std::vector<std::optional<Status>> got(std::size(cases));
  // The publisher lives wholly inside the limited section, so its writes fall under the 4096-byte
  // limit. The 10-byte files fit; the 65536-byte one does not.
  WithFileSizeLimit(4096, [&] {
    FilePublisher pub;
    for (size_t i = 0; i < std::size(cases); ++i) {
      pub.Publish(cases[i].path, std::string(cases[i].size, 'n'), 0644,
                  [&, i](Status st) { got[i] = st; });
    }
    pub.Close();
  });
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(got[i].has_value());
    if (c.error_start.empty()) {
      EXPECT_TRUE(got[i]->has_value());
      EXPECT_EQ(slurp(c.path), std::string(c.size, 'n'));
    } else {
      ASSERT_FALSE(got[i]->has_value());
      EXPECT_THAT(got[i]->error().message(), StartsWith(c.error_start));
      EXPECT_THAT(got[i]->error().message(), EndsWith(c.error_end));
    }
  }
  // A failed write never reaches the rename, so the earlier file keeps its content and the
  // temporary is removed.
  EXPECT_EQ(slurp(dir_ + "/big"), "old");
  EXPECT_TRUE(fs::is_directory(dir_ + "/dir-in-the-way"));
  EXPECT_TRUE(temporaryContents(dir_).empty());
}

// With an hour between batches, only full batches leave early. At the default of 128 per batch,
// 300 files need at least three, and Close has to push out whatever is left.
TEST_F(PublisherTest, CloseFinishesWhatWasHandedOverAndRefusesMore) {
  FilePublisher::Options opts;
  opts.min_interval = std::chrono::hours(1);  // Close must not wait for it
  FilePublisher pub(opts);
  std::atomic<int> ok{0};
  // The first batch goes at once; the rest would wait for the interval.
  for (int i = 0; i < 300; ++i) {
    pub.Publish(dir_ + "/f" + std::to_string(i), "x", 0644,
                [&](Status st) { ok += st.has_value(); });
  }
  pub.Close();
  EXPECT_EQ(ok, 300);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(fs::exists(dir_ + "/f" + std::to_string(i))) << i;

  // On a closed publisher the callback runs inside Publish on the calling thread, so late can be
  // read right after the call.
  std::optional<Status> late;
  std::thread::id caller = std::this_thread::get_id(), ran_on;
  pub.Publish(dir_ + "/late", "x", 0644, [&](Status st) {
    late = st;
    ran_on = std::this_thread::get_id();
  });
  ASSERT_TRUE(late.has_value());
  ASSERT_FALSE(late->has_value());
  EXPECT_EQ(late->error().message(), "publisher closed");
  EXPECT_EQ(ran_on, caller);
  EXPECT_FALSE(fs::exists(dir_ + "/late"));
}

// While the publisher is busy, at most max_queued files (or max_queued_bytes
// of content) wait; the next Publish waits for room.
TEST_F(PublisherTest, HandOffWaitsWhenFull) {
  // One file is held in the hook and no longer counts as queued. With max_queued 2, two more fit,
  // so 3 calls return. With 10 bytes, one 6-byte file waits and a second would make 12, so 2 calls
  // return.
  struct Case {
    size_t max_queued, max_bytes;
    int returned;  // Publish calls that return while the first batch is held
  } cases[] = {{2, 1 << 20, 3}, {100, 10, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_queued);
    std::promise<void> entered, release;
    std::shared_future<void> go = release.get_future().share();
    // Only the first batch is held; later ones pass straight through, and entered may be set only
    // once.
    std::atomic<bool> first{true};
    SetBatchDurableHookForTesting([&](const std::vector<std::string>&) {
      if (first.exchange(false)) {
        entered.set_value();
        go.wait();
      }
    });
    FilePublisher::Options opts;
    // With one file per batch, exactly one has left the queue while the hook holds it, which the
    // expected counts rely on.
    opts.max_batch = 1;
    opts.max_queued = c.max_queued;
    opts.max_queued_bytes = c.max_bytes;
    FilePublisher pub(opts);
    std::atomic<int> returned{0}, published{0};
    std::thread producer([&] {
      for (int i = 0; i < 6; ++i) {
        pub.Publish(dir_ + "/f" + std::to_string(i), "sixsix", 0644,
                    [&](Status st) { published += st.has_value(); });
        returned++;
      }
    });
    entered.get_future().wait();
    // Polls for the expected count so that a slow machine has time to reach it; the pause after
    // the loop then catches one call too many.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (returned < c.returned && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(50ms);  // a Publish that should wait would have returned by now
    EXPECT_EQ(returned, c.returned);
    release.set_value();
    // The producer must finish before Close, as a Publish still waiting at that point would be
    // refused.
    producer.join();
    pub.Close();
    // All 6 arrive: a full queue delays files but drops none.
    EXPECT_EQ(published, 6);
    SetBatchDurableHookForTesting(nullptr);
  }
}

}  // namespace
}  // namespace quillery::writer
