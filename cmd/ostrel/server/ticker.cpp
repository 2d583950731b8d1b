/*
 * Provides the monitor loop's timing. StopSignal is a one-way flag with a mutex and condition
 * variable that waiters can time out on. TickSchedule tracks the next due time and skips ticks
 * that were missed. Ticker waits on the signal until the due time, then advances the schedule.
 */
#include "cmd/ostrel/server/ticker.hpp"

namespace ostrel::server {

void StopSignal::Fire() {
  {
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

// Returns true if the signal fired before the deadline, or false on timeout.
bool StopSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return fired_; });
}

TickSchedule::TickSchedule(Clock::time_point start, Clock::duration interval)
    : interval_(interval > Clock::duration::zero() ? interval : Clock::duration(1)), due_(start + interval_) {}

// With interval 100, due 1000 and now 1250: late is 250, dropped is 2, due becomes 1300, and 2 is
// returned.
std::uint64_t TickSchedule::Take(Clock::time_point now) {
  const auto late = now > due_ ? now - due_ : Clock::duration::zero();
  const auto dropped = static_cast<std::uint64_t>(late / interval_);
  due_ += interval_ * static_cast<Clock::duration::rep>(dropped + 1);
  return dropped;
}

Ticker::Ticker(std::chrono::nanoseconds interval)
    : schedule_(TickSchedule::Clock::now(), std::chrono::duration_cast<TickSchedule::Clock::duration>(interval)) {}

bool Ticker::Wait(const StopSignal& stop) {
  if (stopped_) {
    // Finite steps: a deadline at the clock's maximum overflows inside the wait.
    while (!stop.WaitUntil(TickSchedule::Clock::now() + std::chrono::hours(1))) {
    }
    return false;
  }
  if (stop.WaitUntil(schedule_.Due())) return false;
  // The wait can end a little before the clock agrees the deadline passed.
  const auto now = TickSchedule::Clock::now();
  (void)schedule_.Take(now < schedule_.Due() ? schedule_.Due() : now);
  return true;
}

}  // namespace ostrel::server
