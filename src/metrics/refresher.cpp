#include "metrics/refresher.h"

namespace metrics {

Refresher::Refresher(util::Clock& clock, util::Duration period, OnTick onTick)
    : clock_(clock), period_(period), onTick_(std::move(onTick)) {}

Refresher::~Refresher() { Stop(); }

void Refresher::Start() {
  ticker_ = clock_.NewTicker(period_);
  thread_ = std::thread([this] { loop(); });
}

void Refresher::Stop() {
  std::call_once(stopOnce_, [this] {
    stopCtx_.Cancel();
    if (ticker_) ticker_->Stop();
    if (thread_.joinable()) thread_.join();
  });
}

bool Refresher::WaitIdle(const util::Context& ctx) {
  std::shared_ptr<Event> busy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    busy = busy_;
  }
  // Only the tick under way now: a failing BMC keeps the next one close
  // behind, and waiting for that too could go on for ever.
  if (!busy) return !ctx.Done();
  return busy->Wait(ctx);
}

void Refresher::loop() {
  while (ticker_->Wait()) {
    auto busy = std::make_shared<Event>();
    {
      std::lock_guard<std::mutex> lock(mu_);
      busy_ = busy;
    }
    onTick_(stopCtx_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      busy_.reset();
    }
    busy->Set();
  }
}

}  // namespace metrics
