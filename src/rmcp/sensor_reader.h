// The sensors of one BMC through a Requester: the SDR repository, kept
// between refreshes, and one Get Sensor Reading per sensor. The native
// backend owns one per target.
#ifndef CORVANE_RMCP_SENSOR_READER_H_
#define CORVANE_RMCP_SENSOR_READER_H_

#include <cstddef>
#include <mutex>

#include "bmc/records.h"
#include "rmcp/requester.h"
#include "rmcp/sdr_repository.h"
#include "util/context.h"
#include "util/error.h"

namespace rmcp {

// Sensors in a row whose reading gets no answer at all before the refresh
// gives up: the BMC is gone, and each would wait for the session's time-out.
inline constexpr int kMaxSensorsWithoutAnswer = 3;

struct SensorReaderOptions {
  // Only the sensors of full records, as "sdr elist full" lists them.
  bool fullOnly = false;
  // Whether the Requester reaches controllers other than the BMC; without
  // it, their sensors are neither asked nor listed, only counted in
  // SensorList::leftOut.
  bool bridging = true;
  // The most sensors listed (and asked); the rest are counted in leftOut.
  size_t maxSensors = kMaxSensorRecords;
};

class SensorReader {
 public:
  explicit SensorReader(SensorReaderOptions opts = {}) : opts_(opts) {}

  // Every full and compact sensor record with its reading, in repository
  // order, as "sdr elist full" and "sdr elist compact" show them (a compact
  // record that stands for several sensors gives its first one, as in
  // ipmitool). Costs Get SDR Repository Info, the repository when it
  // changed, and one Get Sensor Reading per sensor (and Get Sensor Reading
  // Factors for a non-linear one). A reading the BMC refuses (a completion
  // code) makes that sensor ns. On error *out is left as it was. Safe to
  // call from several threads: calls take turns.
  // `compactToo`: those of compact records as well, whatever fullOnly says.
  util::Error GetSensors(const util::Context& ctx, Requester& r, bmc::SensorList* out,
                         bool compactToo = false);

  // Repository walks so far, and bytes held, for tests and figures.
  int walks() const;
  size_t MemoryBytes() const;

 private:
  const SensorReaderOptions opts_;
  mutable std::mutex mu_;
  SDRRepository repo_;
};

// The request that reads one sensor: its number, the owner's LUN, and the
// owner's address when another controller owns it. A sensor owned by system
// software (odd owner ID) is asked of the BMC.
Request SensorReadingRequest(const SensorRecord& rec);

}  // namespace rmcp

#endif  // CORVANE_RMCP_SENSOR_READER_H_
