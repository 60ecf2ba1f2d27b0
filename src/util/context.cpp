#include "util/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace util {

struct Context::CancelWatch::Watcher {
  std::mutex mu;
  std::function<void()> f;
  bool alive = true;  // under mu

  void Call() {
    std::lock_guard<std::mutex> lock(mu);
    if (alive) f();
  }
};

namespace {

enum class Cause { kNone, kCanceled, kDeadline };

MonoTime Now() { return std::chrono::steady_clock::now(); }

}  // namespace

struct Context::State {
  std::mutex mu;
  std::optional<MonoTime> deadline;  // already the earliest along the chain
  Cause cause = Cause::kNone;
  // A parent links its children weakly and each child holds its parent, so
  // a dropped intermediate context still passes a cancel down the chain.
  std::shared_ptr<State> parent;
  std::vector<std::weak_ptr<State>> children;
  int fd = -1;  // eventfd, made by CancelFd
  // OnCancel's functions.
  std::vector<std::shared_ptr<CancelWatch::Watcher>> watchers;

  ~State() {
    if (fd >= 0) close(fd);
  }

  // REQUIRES: mu held.
  void Signal() {
    if (fd < 0) return;
    uint64_t one = 1;
    // Never read, so the counter cannot overflow; a failure leaves the
    // descriptor readable from an earlier write, which is all we need.
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;
  }
};

namespace {

void CancelState(const std::shared_ptr<Context::State>& s, Cause cause) {
  std::vector<std::shared_ptr<Context::State>> kids;
  std::vector<std::shared_ptr<Context::CancelWatch::Watcher>> watchers;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->cause != Cause::kNone) return;
    if (cause == Cause::kCanceled && s->deadline && Now() >= *s->deadline) cause = Cause::kDeadline;
    s->cause = cause;
    s->Signal();
    for (auto& w : s->children)
      if (auto k = w.lock()) kids.push_back(std::move(k));
    s->children.clear();
    watchers.swap(s->watchers);
  }
  // Outside our lock: locks are only ever taken one at a time, so a cancel
  // racing with a derive on another thread cannot deadlock, and a watcher
  // may take its own locks.
  for (auto& w : watchers) w->Call();
  for (auto& k : kids) CancelState(k, cause);
}

std::shared_ptr<Context::State> Derive(const std::shared_ptr<Context::State>& parent,
                                       std::optional<MonoTime> deadline) {
  auto s = std::make_shared<Context::State>();
  s->deadline = deadline;
  if (!parent) return s;
  s->parent = parent;
  std::lock_guard<std::mutex> lock(parent->mu);
  if (parent->deadline && (!deadline || *parent->deadline < *deadline))
    s->deadline = parent->deadline;
  if (parent->cause != Cause::kNone) {
    s->cause = parent->cause;
  } else {
    std::erase_if(parent->children, [](const auto& w) { return w.expired(); });
    parent->children.push_back(s);
  }
  return s;
}

}  // namespace

Error ErrCanceled() { return Error::New(Code::kCanceled, "context canceled"); }

Error ErrDeadlineExceeded() {
  return Error::New(Code::kDeadlineExceeded, "context deadline exceeded");
}

Context Context::Background() { return Context(nullptr); }

Context Context::WithTimeout(Duration d) const { return WithDeadline(AddSat(Now(), d)); }

Context Context::WithDeadline(MonoTime deadline) const { return Context(Derive(state_, deadline)); }

Context Context::WithCancel() const { return Context(Derive(state_, std::nullopt)); }

void Context::Cancel() const {
  if (state_) CancelState(state_, Cause::kCanceled);
}

std::optional<MonoTime> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->deadline;
}

bool Context::Done() const { return static_cast<bool>(Err()); }

Error Context::Err() const {
  if (!state_) return Error();
  Cause cause;
  std::optional<MonoTime> deadline;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    cause = state_->cause;
    deadline = state_->deadline;
  }
  if (cause == Cause::kNone && deadline && Now() >= *deadline) cause = Cause::kDeadline;
  switch (cause) {
    case Cause::kCanceled:
      return ErrCanceled();
    case Cause::kDeadline:
      return ErrDeadlineExceeded();
    case Cause::kNone:
      break;
  }
  return Error();
}

Context::CancelWatch Context::OnCancel(std::function<void()> f) const {
  CancelWatch w;
  if (!state_) return w;
  auto watcher = std::make_shared<CancelWatch::Watcher>();
  watcher->f = std::move(f);
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->cause == Cause::kNone) {
      state_->watchers.push_back(watcher);
      w.state_ = state_;
      w.watcher_ = std::move(watcher);
      return w;
    }
  }
  watcher->f();
  return w;
}

Context::CancelWatch::CancelWatch(CancelWatch&& o) noexcept
    : state_(std::move(o.state_)), watcher_(std::move(o.watcher_)) {}

Context::CancelWatch& Context::CancelWatch::operator=(CancelWatch&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    watcher_ = std::move(o.watcher_);
  }
  return *this;
}

Context::CancelWatch::~CancelWatch() { Reset(); }

void Context::CancelWatch::Reset() {
  if (!watcher_) return;
  if (auto s = state_.lock()) {
    std::lock_guard<std::mutex> lock(s->mu);
    std::erase(s->watchers, watcher_);
  }
  state_.reset();
  {
    // Waits for a call under way on another thread.
    std::lock_guard<std::mutex> lock(watcher_->mu);
    watcher_->alive = false;
  }
  watcher_.reset();
}

int Context::CancelFd() const {
  if (!state_) return -1;
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->fd < 0) {
    state_->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->cause != Cause::kNone) state_->Signal();
  }
  return state_->fd;
}

}  // namespace util
