#include "util/clock.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace util {
namespace {

static_assert(std::is_same_v<MonoTime::duration, Duration>);
static_assert(std::is_same_v<WallTime::duration, Duration>);

// Signed 64-bit arithmetic held at the type's limits on overflow.
int64_t AddInt(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t SubInt(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t MulInt(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                            : std::numeric_limits<int64_t>::max();
}

// The next grid point of a ticker after `now`, given the one it was waiting
// for (`next` <= now): the ticks in between are dropped.
MonoTime NextTick(MonoTime next, MonoTime now, Duration period) {
  int64_t missed = SubSat(now, next).count() / period.count();
  return AddSat(next, Duration(MulInt(period.count(), AddInt(missed, 1))));
}

// Taken during static initialization, the nearest a C++ program gets to the
// moment its runtime started.
const MonoTime kProcessStart = std::chrono::steady_clock::now();

class RealTicker : public Ticker {
 public:
  explicit RealTicker(Duration period)
      : period_(period), next_(AddSat(std::chrono::steady_clock::now(), period)) {}

  bool Wait() override {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopped_) {
      auto now = std::chrono::steady_clock::now();
      if (now >= next_) {
        // Take the one held tick; the ones missed meanwhile are dropped.
        next_ = NextTick(next_, now, period_);
        return true;
      }
      cv_.wait_until(lock, next_);
    }
    return false;
  }

  void Stop() override {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  const Duration period_;
  std::mutex mu_;
  std::condition_variable cv_;
  MonoTime next_;
  bool stopped_ = false;
};

class SystemClock : public Clock {
 public:
  MonoTime Now() override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() override { return std::chrono::system_clock::now(); }
  std::unique_ptr<Ticker> NewTicker(Duration period) override {
    return std::make_unique<RealTicker>(period);
  }
};

}  // namespace

MonoTime AddSat(MonoTime t, Duration d) {
  return MonoTime(Duration(AddInt(t.time_since_epoch().count(), d.count())));
}

WallTime AddSat(WallTime t, Duration d) {
  return WallTime(Duration(AddInt(t.time_since_epoch().count(), d.count())));
}

Duration SubSat(MonoTime a, MonoTime b) {
  return Duration(SubInt(a.time_since_epoch().count(), b.time_since_epoch().count()));
}

Duration SubSat(WallTime a, WallTime b) {
  return Duration(SubInt(a.time_since_epoch().count(), b.time_since_epoch().count()));
}

Duration Clock::SinceStart(MonoTime t) { return SubSat(t, kProcessStart); }

Clock& RealClock() {
  static SystemClock* clock = new SystemClock();
  return *clock;
}

struct FakeClock::State {
  std::mutex mu;
  std::condition_variable cv;
  MonoTime start;
  MonoTime mono;
  WallTime wall;
  int waiting = 0;  // tickers blocked in Wait without a pending tick
  std::vector<FakeTicker*> tickers;
};

class FakeClock::FakeTicker : public Ticker {
 public:
  FakeTicker(std::shared_ptr<State> st, Duration period)
      : st_(std::move(st)), period_(period), next_(AddSat(st_->mono, period)) {
    st_->tickers.push_back(this);
  }
  ~FakeTicker() override {
    std::lock_guard<std::mutex> lock(st_->mu);
    auto& v = st_->tickers;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }

  bool Wait() override {
    std::unique_lock<std::mutex> lock(st_->mu);
    if (!pending_ && !stopped_) {
      ++st_->waiting;
      counted_ = true;
      st_->cv.notify_all();
      st_->cv.wait(lock, [&] { return pending_ || stopped_; });
      if (counted_) {
        --st_->waiting;
        counted_ = false;
      }
    }
    if (stopped_) return false;
    pending_ = false;
    return true;
  }

  void Stop() override {
    std::lock_guard<std::mutex> lock(st_->mu);
    stopped_ = true;
    st_->cv.notify_all();
  }

  // Called with st_->mu held after the time moved.
  void OnAdvance() {
    if (st_->mono >= next_) {
      pending_ = true;  // the ones after the first, while it is pending, are dropped
      next_ = NextTick(next_, st_->mono, period_);
    }
    // A waiter with a tick pending is no longer idle: uncount it now, not when
    // its thread wakes, or BlockUntilWaiting right after Advance would return
    // before the tick was handled.
    if (pending_ && counted_) {
      --st_->waiting;
      counted_ = false;
    }
  }

 private:
  std::shared_ptr<State> st_;
  const Duration period_;
  MonoTime next_;
  bool pending_ = false;
  bool stopped_ = false;
  bool counted_ = false;  // included in st_->waiting
};

FakeClock::FakeClock() : state_(std::make_shared<State>()) {
  state_->mono = MonoTime(std::chrono::hours(1));
  state_->start = state_->mono;
  state_->wall = WallTime(std::chrono::seconds(1765929600));  // 2025-12-17 00:00:00 UTC
}

MonoTime FakeClock::Now() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->mono;
}

WallTime FakeClock::WallNow() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->wall;
}

std::unique_ptr<Ticker> FakeClock::NewTicker(Duration period) {
  std::lock_guard<std::mutex> lock(state_->mu);
  return std::make_unique<FakeTicker>(state_, period);
}

Duration FakeClock::SinceStart(MonoTime t) {
  std::lock_guard<std::mutex> lock(state_->mu);
  return SubSat(t, state_->start);
}

void FakeClock::Advance(Duration d) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->mono = AddSat(state_->mono, d);
  state_->wall = AddSat(state_->wall, d);
  for (FakeTicker* t : state_->tickers) t->OnAdvance();
  state_->cv.notify_all();
}

void FakeClock::BlockUntilWaiting(int n) {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->waiting >= n; });
}

}  // namespace util
