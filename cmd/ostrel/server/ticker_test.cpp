#include "cmd/ostrel/server/ticker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ostrel::server {
namespace {

using namespace std::chrono_literals;
using Clock = TickSchedule::Clock;

TEST(TickSchedule, LateConsumerGetsOneTickNotABurst) {
  const Clock::time_point t0{};
  // Each step: when the consumer takes the waiting tick, what it finds.
  struct Step {
    Clock::duration takeAt;   // since t0
    std::uint64_t dropped;
    Clock::duration nextDue;  // since t0
  };
  const Step steps[] = {
      {10s, 0, 20s},   // on time
      {20s, 0, 30s},   // on time
      {30s + 1ms, 0, 40s},
      {75s, 3, 80s},   // asleep through 40..70: ticks at 50, 60, 70 dropped
      {80s, 0, 90s},   // back on the grid
      {99s, 0, 100s},  // late, but not past the next tick
      {100s, 0, 110s},
  };
  TickSchedule s(t0, 10s);
  EXPECT_EQ(s.Due(), t0 + 10s);
  for (const auto& st : steps) {
    ASSERT_LE(s.Due(), t0 + st.takeAt);
    EXPECT_EQ(s.Take(t0 + st.takeAt), st.dropped) << (st.takeAt / 1s);
    EXPECT_EQ(s.Due(), t0 + st.nextDue) << (st.takeAt / 1s);
  }
}

TEST(TickSchedule, ExactlyOnALaterTickDropsIt) {
  const Clock::time_point t0{};
  TickSchedule s(t0, 10s);
  EXPECT_EQ(s.Take(t0 + 20s), 1u);
  EXPECT_EQ(s.Due(), t0 + 30s);
}

TEST(StopSignal, WakesEveryWaiterAndStaysFired) {
  StopSignal sig;
  EXPECT_FALSE(sig.Fired());
  EXPECT_FALSE(sig.WaitUntil(Clock::now() + 1ms));
  std::atomic<int> woken{0};
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&] {
        if (sig.WaitUntil(Clock::now() + 60s)) woken.fetch_add(1);
      });
    }
    std::jthread firer([&] { sig.Fire(); });
  }
  EXPECT_EQ(woken.load(), 4);
  EXPECT_TRUE(sig.Fired());
  EXPECT_TRUE(sig.WaitUntil(Clock::now() - 1s));
}

TEST(Ticker, TicksUntilTheSignalFires) {
  StopSignal sig;
  const auto start = Clock::now();
  Ticker t(2ms);
  int ticks = 0;
  std::jthread stopper;
  while (t.Wait(sig)) {
    ++ticks;
    // Never early: tick k comes k intervals after creation at the soonest.
    EXPECT_GE(Clock::now() - start, ticks * 2ms);
    if (ticks == 5) stopper = std::jthread([&] { sig.Fire(); });
  }
  EXPECT_GE(ticks, 5);
  t.Stop();
  EXPECT_FALSE(t.Wait(sig));
}

}  // namespace
}  // namespace ostrel::server
