#include "base/job_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace quillery {
namespace {

using namespace std::chrono_literals;

// A job that waits until its context ends and records why it returned.
JobRunner::Job waitingJob(std::atomic<int>* ended, std::atomic<bool>* canceled) {
  JobRunner::Job j;
  j.run = [ended, canceled](const Context& ctx) {
    // Long enough that only a cancellation ends it within the test.
    auto [c, stop] = WithTimeout(ctx, 60s);
    while (!c.Done()) std::this_thread::sleep_for(1ms);
    *canceled = ctx.Err().has_value() && ctx.Err()->IsCanceled();
    ++*ended;
  };
  return j;
}

TEST(JobRunnerTest, OneJobAtATimeAndCancelEndsIt) {
  Mutex mu;
  JobRunner jobs(mu);
  std::atomic<int> ended{0};
  std::atomic<bool> canceled{false};
  EXPECT_FALSE(jobs.Cancel());
  ASSERT_EQ(jobs.TryStart(waitingJob(&ended, &canceled)), JobRunner::Start::kStarted);
  EXPECT_EQ(jobs.TryStart(waitingJob(&ended, &canceled)), JobRunner::Start::kBusy);
  {
    MutexLock l(mu);
    EXPECT_TRUE(jobs.Running());
  }
  EXPECT_TRUE(jobs.Cancel());
  {
    MutexLock l(mu);
    EXPECT_TRUE(jobs.WaitIdle(l, Clock::now() + 10s));
    EXPECT_FALSE(jobs.Running());
  }
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(canceled);
  // The slot is free again.
  ASSERT_EQ(jobs.TryStart(waitingJob(&ended, &canceled)), JobRunner::Start::kStarted);
  jobs.Stop();
  EXPECT_EQ(ended, 2);
}

// What the owner records at the start and end changes together with the
// runner's flag: under the mutex, a job counted as running has not ended,
// and one that has ended is no longer counted.
TEST(JobRunnerTest, OwnerStateChangesWithTheFlag) {
  Mutex mu;
  JobRunner jobs(mu);
  std::vector<std::string> events;  // guarded by mu
  bool inconsistent = false;        // guarded by mu
  for (int i = 0; i < 50; ++i) {
    JobRunner::Job j;
    j.on_start = [&] { events.push_back("start"); };
    j.run = [](const Context&) {};
    j.on_end = [&] { events.push_back("end"); };
    while (jobs.TryStart(j) != JobRunner::Start::kStarted) {
      MutexLock l(mu);
      bool ended = !events.empty() && events.back() == "end";
      if (jobs.Running() == ended) inconsistent = true;
    }
  }
  jobs.Stop();
  MutexLock l(mu);
  EXPECT_FALSE(inconsistent);
  ASSERT_EQ(events.size(), 100u);
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i], i % 2 ? "end" : "start") << i;
}

TEST(JobRunnerTest, StopCancelsJoinsAndRefusesLaterJobs) {
  std::atomic<int> ended{0};
  std::atomic<bool> canceled{false};
  {
    Mutex mu;
    JobRunner jobs(mu);
    ASSERT_EQ(jobs.TryStart(waitingJob(&ended, &canceled)), JobRunner::Start::kStarted);
    jobs.Stop();
    // Joined: the job has returned by now.
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(canceled);
    EXPECT_EQ(jobs.TryStart(waitingJob(&ended, &canceled)), JobRunner::Start::kBusy);
    ended = 0;
    // The destructor stops a runner that still runs a job, too.
    JobRunner other(mu);
    ASSERT_EQ(other.TryStart(waitingJob(&ended, &canceled)), JobRunner::Start::kStarted);
  }
  EXPECT_EQ(ended, 1);
}

TEST(JobRunnerTest, AJobThatThrowsFreesTheSlot) {
  Mutex mu;
  JobRunner jobs(mu);
  bool ended = false;
  JobRunner::Job j;
  j.run = [](const Context&) { throw std::runtime_error("boom"); };
  j.on_end = [&] { ended = true; };
  ASSERT_EQ(jobs.TryStart(j), JobRunner::Start::kStarted);
  MutexLock l(mu);
  EXPECT_TRUE(jobs.WaitIdle(l, Clock::now() + 10s));
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace quillery
