// The clock seam: monotonic time, wall time and periodic timers, replaceable
// in tests so that nothing waits for a real cache lifetime.
#ifndef CORVANE_UTIL_CLOCK_H_
#define CORVANE_UTIL_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "util/duration.h"

namespace util {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Time-point arithmetic that saturates at the ends of the 64-bit nanosecond
// range instead of wrapping (Go's time arithmetic does the same): a duration
// near the limit lands on the last representable time, which no clock
// reaches, rather than on a time long past.
MonoTime AddSat(MonoTime t, Duration d);
WallTime AddSat(WallTime t, Duration d);
// a - b, held at the largest or smallest Duration when it does not fit.
Duration SubSat(MonoTime a, MonoTime b);
Duration SubSat(WallTime a, WallTime b);

// A periodic timer: the first tick comes one period after creation, ticks lie
// on the grid start + k*period, at most one tick is held for a receiver that
// is busy and further ones are dropped (so a slow receiver never sees a burst).
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Blocks until the next tick; false once Stop was called.
  virtual bool Wait() = 0;
  // Makes every present and future Wait return false.
  virtual void Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime Now() = 0;
  virtual WallTime WallNow() = 0;
  // REQUIRES: period > 0.
  virtual std::unique_ptr<Ticker> NewTicker(Duration period) = 0;
  // The monotonic reading of `t` that messages print after "m=": the time
  // since the process started (for a FakeClock, since the clock was made).
  virtual Duration SinceStart(MonoTime t);
};

// The process's clock.
Clock& RealClock();

// A clock that moves only when told to. Tickers made from it tick when
// Advance carries the time across their grid points.
class FakeClock : public Clock {
 public:
  FakeClock();
  MonoTime Now() override;
  WallTime WallNow() override;
  std::unique_ptr<Ticker> NewTicker(Duration period) override;
  Duration SinceStart(MonoTime t) override;

  void Advance(Duration d);
  // Blocks until `n` tickers are waiting in Wait with no tick pending, so a
  // test knows the task under test has finished its previous tick's work.
  void BlockUntilWaiting(int n);

 private:
  struct State;
  class FakeTicker;
  std::shared_ptr<State> state_;
};

}  // namespace util

#endif  // CORVANE_UTIL_CLOCK_H_
