// The states of the fleet's targets, keyed by (module, target): made on a
// target's first allowed scrape, forgotten once idle, and bounded in number.
#ifndef CORVANE_FLEET_TABLE_H_
#define CORVANE_FLEET_TABLE_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fleet/scrape.h"
#include "util/clock.h"
#include "util/duration.h"
#include "util/error.h"

namespace fleet {

class TargetTable {
 public:
  using Key = std::pair<std::string, std::string>;  // module name, Target::Key()
  // Makes the state of a key not held yet; its error is Get's.
  using Make = std::function<util::Error(std::shared_ptr<TargetPage>* out)>;

  TargetTable(size_t maxTargets, util::Duration idle, util::Clock& clock = util::RealClock());
  // States still in use by a scrape live on until it ends.
  ~TargetTable();

  // The state of `key`, made with `make` when there is none. At the limit,
  // the state unused for longest that no scrape holds is forgotten to make
  // room; when every one is in use the error is "too many targets held: N"
  // (code kResourceExhausted). Marks the state as used now.
  util::Error Get(const Key& key, const Make& make, std::shared_ptr<TargetPage>* out);

  size_t Size() const;

  // Forgets every state whose key `stale` holds for, in use or not (one in
  // use lives on until its scrape ends), and moves them to *gone, for the
  // caller to destroy outside its locks.
  void Forget(const std::function<bool(const Key&)>& stale,
              std::vector<std::shared_ptr<TargetPage>>* gone);

 private:
  struct Entry {
    std::shared_ptr<TargetPage> state;
    util::MonoTime used;
  };
  // Moves the entries idle for longer than idle_ (and not in use) to *gone;
  // Get sweeps every sweepEvery_ (a sixteenth of idle_, 1 to 30 s).
  // REQUIRES: mu_ held.
  void sweep(util::MonoTime now, std::vector<std::shared_ptr<TargetPage>>* gone);

  const size_t max_;
  const util::Duration idle_;
  const util::Duration sweepEvery_;
  util::Clock& clock_;
  mutable std::mutex mu_;
  std::map<Key, Entry> entries_;
  util::MonoTime lastSweep_{};
};

}  // namespace fleet

#endif  // CORVANE_FLEET_TABLE_H_
