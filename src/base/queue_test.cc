/*
 * Exercises the bounded queue from one thread and from several: order, refusal when full or
 * closed, waits ended by a context, and no lost items under contention.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quillery {
namespace {

using namespace std::chrono_literals;

TEST(QueueTest, FifoDrainAfterClose) {
  Queue<int> q(3);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(q.Send(Context::Background(), i));
  EXPECT_FALSE(q.TrySend(4));
  q.Close();
  // Closing refuses new items at once, yet the three already queued still come out in order before
  // the end is reported.
  EXPECT_FALSE(q.Send(Context::Background(), 5).has_value());
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(q.Receive(), i);
  EXPECT_EQ(q.Receive(), std::nullopt);
}

TEST(QueueTest, FullSendEndsWithContext) {
  Queue<int> q(1);
  ASSERT_TRUE(q.Send(Context::Background(), 1));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto st = q.Send(ctx, 2);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().IsDeadline());
  // The refused item must not have been queued.
  EXPECT_EQ(q.Size(), 1u);
}

TEST(QueueTest, EmptyReceiveEndsWithContext) {
  Queue<int> q(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels from a second thread while the main one is likely already waiting in Receive, so the
  // cancellation has to wake it.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto r = q.Receive(ctx);
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().IsCanceled());
}

TEST(QueueTest, ProducersAndConsumersLoseNothing) {
  Queue<int> q(4);
  constexpr int kPerProducer = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(q.Send(Context::Background(), 1));
    });
  }
  std::atomic<long> sum{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      while (auto v = q.Receive()) sum += *v;
    });
  }
  for (auto& t : producers) t.join();
  // Close has to come after the producers are joined, or their sends would fail, and before the
  // consumers are joined, since their loops end only on nullopt. Each item is 1, so the sum counts
  // items: 4 * 5000 = 20000.
  q.Close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(sum.load(), 4 * kPerProducer);
}

}  // namespace
}  // namespace quillery
