#include "metrics/shared_run.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

namespace metrics {

void Event::Set() {
  std::lock_guard<std::mutex> lock(mu_);
  if (set_) return;
  set_ = true;
  cv_.notify_all();
}

bool Event::Wait(const util::Context& ctx) {
  bool cancelled = false;  // under mu_
  util::Context::CancelWatch watch = ctx.OnCancel([&] {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled = true;
    cv_.notify_all();
  });
  const std::optional<util::MonoTime> deadline = ctx.Deadline();
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (set_) return true;
    if (cancelled || ctx.Done()) return false;
    if (deadline) {
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
  }
}

SharedRun::~SharedRun() {
  std::unique_lock<std::mutex> lock(mu_);
  if (current_) current_->ctx.Cancel();
  idle_.wait(lock, [this] { return running_ == 0; });
}

util::Error SharedRun::Do(const util::Context& ctx, const Fn& fn, bool* left) {
  if (left) *left = false;
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (util::Error err = ctx.Err()) {
      if (left) *left = true;
      return err;
    }
    if (!current_) {
      auto r = std::make_shared<Run>();
      r->ctx = util::Context::Background().WithCancel();
      if (std::optional<util::MonoTime> d = ctx.Deadline(); d && callerDeadline_)
        r->ctx = r->ctx.WithDeadline(*d);
      std::thread worker;
      try {
        worker = std::thread([this, r, fn] {
          util::Error err = fn(r->ctx);
          {
            std::lock_guard<std::mutex> lock(mu_);
            r->result = std::move(err);
            r->finished = true;
            if (current_ == r) current_.reset();
            --running_;
            // The last use of this object: the destructor may go on once
            // the lock is released.
            idle_.notify_all();
          }
          r->ctx.Cancel();  // frees what was derived from it
          r->done.Set();
        });
      } catch (const std::system_error& e) {
        return util::Error::New(util::Code::kResourceExhausted,
                                std::string("cannot start a thread: ") + e.what());
      }
      // Under mu_, which the new thread takes before it touches either.
      current_ = r;
      ++running_;
      worker.detach();
    }
    run = current_;
    ++run->waiters;
  }
  bool done = run->done.Wait(ctx);
  std::lock_guard<std::mutex> lock(mu_);
  --run->waiters;
  if (done) return run->result;
  if (run->waiters == 0 && !run->finished) {
    // Nobody waits for this run any more: end it, and let the next caller
    // start afresh rather than join a run that is being cancelled.
    run->ctx.Cancel();
    if (current_ == run) current_.reset();
  }
  if (left) *left = true;
  return ctx.Err();
}

}  // namespace metrics
