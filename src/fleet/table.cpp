#include "fleet/table.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace fleet {

TargetTable::TargetTable(size_t maxTargets, util::Duration idle, util::Clock& clock)
    : max_(maxTargets > 0 ? maxTargets : 1),
      idle_(idle),
      // A sweep walks every target: with ten thousand of them, once a
      // second would be a steady cost for what changes once per idle time.
      sweepEvery_(
          std::clamp<util::Duration>(idle / 16, std::chrono::seconds(1), std::chrono::seconds(30))),
      clock_(clock) {}

TargetTable::~TargetTable() = default;

// A state that only the table holds is in use by no scrape. New holders are
// made only under mu_, so the count cannot grow behind our back.
static bool Unused(const std::shared_ptr<TargetPage>& s) { return s.use_count() == 1; }

void TargetTable::sweep(util::MonoTime now, std::vector<std::shared_ptr<TargetPage>>* gone) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.used > idle_ && Unused(it->second.state)) {
      gone->push_back(std::move(it->second.state));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

util::Error TargetTable::Get(const Key& key, const Make& make, std::shared_ptr<TargetPage>* out) {
  // States are destroyed outside the lock: a state's destructor waits for
  // the runs it started to end.
  std::vector<std::shared_ptr<TargetPage>> gone;
  util::Error err;
  {
    std::lock_guard<std::mutex> lock(mu_);
    util::MonoTime now = clock_.Now();
    if (now - lastSweep_ >= sweepEvery_) {
      lastSweep_ = now;
      sweep(now, &gone);
    }
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      if (entries_.size() >= max_) {
        auto victim = entries_.end();
        for (auto e = entries_.begin(); e != entries_.end(); ++e)
          if (Unused(e->second.state) &&
              (victim == entries_.end() || e->second.used < victim->second.used))
            victim = e;
        if (victim == entries_.end()) {
          err = util::Error::New(util::Code::kResourceExhausted,
                                 "too many targets held: " + std::to_string(entries_.size()));
        } else {
          gone.push_back(std::move(victim->second.state));
          entries_.erase(victim);
        }
      }
      std::shared_ptr<TargetPage> made;
      if (!err) err = make(&made);
      if (!err) it = entries_.emplace(key, Entry{std::move(made), now}).first;
    }
    if (!err) {
      it->second.used = now;
      *out = it->second.state;
    }
  }
  gone.clear();
  return err;
}

void TargetTable::Forget(const std::function<bool(const Key&)>& stale,
                         std::vector<std::shared_ptr<TargetPage>>* gone) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (stale(it->first)) {
      gone->push_back(std::move(it->second.state));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t TargetTable::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace fleet
