#include "metrics/shared_run.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <system_error>
#include <thread>

namespace metrics {

Event::Event() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Event::~Event() {
  if (fd_ >= 0) close(fd_);
}

void Event::Set() {
  std::lock_guard<std::mutex> lock(mu_);
  if (set_) return;
  set_ = true;
  if (fd_ >= 0) {
    uint64_t one = 1;
    // Never read: it stays readable for every later poll.
    ssize_t n = write(fd_, &one, sizeof one);
    (void)n;
  }
  cv_.notify_all();
}

bool Event::Wait(const util::Context& ctx) {
  const int cancel_fd = ctx.CancelFd();
  for (;;) {
    std::unique_lock<std::mutex> lock(mu_);
    if (set_) return true;
    if (ctx.Done()) return false;
    std::optional<util::MonoTime> deadline = ctx.Deadline();
    if (cancel_fd < 0 || fd_ < 0) {
      // Without both descriptors (a context that cannot be cancelled, or
      // none to be had) a cancel cannot wake us: look again now and then.
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      if (deadline) until = std::min(until, *deadline);
      cv_.wait_until(lock, until);
      continue;
    }
    lock.unlock();
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      timeout_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    }
    pollfd pfds[2] = {{fd_, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    if (poll(pfds, 2, timeout_ms) < 0 && errno != EINTR) {
      // Cannot poll: fall back to short sleeps rather than spin.
      std::unique_lock<std::mutex> again(mu_);
      cv_.wait_for(again, std::chrono::milliseconds(200));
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
