#pragma once
// A one-shot stop signal and a periodic ticker that a loop can wait on
// together: the loop wakes for whichever comes first.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ostrel::server {

// Fires once; every waiter, present or future, sees it.
class StopSignal {
 public:
  void Fire();
  bool Fired() const;
  // Blocks until the signal fires or `deadline` passes; true when fired.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

// The tick bookkeeping without any waiting, so lateness can be examined with
// made-up times. Ticks fall on start + k * interval (k >= 1). At most one tick
// waits to be taken: ticks that come while one is already waiting are dropped,
// so a late consumer gets one tick at once and then the regular grid again
// instead of a burst.
class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  TickSchedule(Clock::time_point start, Clock::duration interval);

  // When the next tick is due; a time not after `now` means one is ready.
  Clock::time_point Due() const { return due_; }
  // Takes the waiting tick (call only when Due() <= now) and returns how many
  // later ticks were dropped while it waited.
  std::uint64_t Take(Clock::time_point now);

 private:
  Clock::duration interval_;
  Clock::time_point due_;
};

class Ticker {
 public:
  explicit Ticker(std::chrono::nanoseconds interval);
  // Waits for the next tick or the stop signal, whichever is first; false
  // when the signal fired (a tick ready at the same moment may go either way).
  bool Wait(const StopSignal& stop);
  // After this, Wait only ever returns false by the signal.
  void Stop() { stopped_ = true; }

 private:
  TickSchedule schedule_;
  bool stopped_ = false;
};

}  // namespace ostrel::server
