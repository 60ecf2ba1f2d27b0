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

void Refresher::loop() {
  while (ticker_->Wait()) onTick_(stopCtx_);
}

}  // namespace metrics
