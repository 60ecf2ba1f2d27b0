/*
 * Reads every sensor of one BMC. GetSensors first refreshes the SDR repository. Then, holding one
 * mutex for the whole walk, it sends each kept record the Get Sensor Reading that
 * SensorReadingRequest builds, adds a factors request for a live non-linear sensor, and passes
 * both answers to MakeSensor. The list is built locally and moved into *out only on success.
 */
#include "rmcp/sensor_reader.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "rmcp/sensor.h"

namespace rmcp {

Request SensorReadingRequest(const SensorRecord& rec) {
  Request req{kNetFnSensor, kCmdGetSensorReading, {rec.number}};
  req.lun = rec.ownerLUN;
  // An even nonzero owner ID is a controller address, so 0x2c is asked at 0x2c. Odd IDs and 0 keep
  // the request's default responder, which the tests show as the BMC (0x20).
  if ((rec.ownerID & 0x01) == 0 && rec.ownerID != 0) req.rsAddr = rec.ownerID;
  return req;
}

util::Error SensorReader::GetSensors(const util::Context& ctx, Requester& r, bmc::SensorList* out,
                                     bool compactToo) {
  std::lock_guard<std::mutex> lock(mu_);
  if (util::Error err = repo_.Refresh(ctx, r)) return err;

  bmc::SensorList list;
  list.sensors.reserve(std::min(repo_.sensors().size(), opts_.maxSensors));
  // Records the walk did not keep, past its own bound.
  list.leftOut = repo_.stats().overLimit;
  int unanswered = 0;
  Response resp;
  for (const SensorRecord& rec : repo_.sensors()) {
    if (opts_.fullOnly && !compactToo && rec.kind != bmc::Sensor::Record::kFull) continue;
    const Request req = SensorReadingRequest(rec);
    if ((!opts_.bridging && req.rsAddr != kBMCSlaveAddress) ||
        list.sensors.size() >= opts_.maxSensors) {
      ++list.leftOut;
      continue;
    }
    std::optional<SensorReading> reading;
    std::optional<ConversionFactors> factors;
    if (util::Error err = r.Do(ctx, req, &resp)) {
      // Only failures in a row count, because any answer resets the count. The third such failure,
      // or a finished context, ends the call and drops the partial list.
      if (ctx.Done() || ++unanswered >= kMaxSensorsWithoutAnswer)
        return err.Wrap("Get Sensor Reading: ");
    } else {
      unanswered = 0;
      if (resp.completionCode == 0) reading = DecodeSensorReading(resp.data);
    }
    if (reading && rec.IsNonLinear() && reading->scanningEnabled && !reading->unavailable) {
      Request freq = req;
      freq.cmd = kCmdGetSensorReadingFactors;
      freq.data = {rec.number, reading->raw};
      // A failed or refused factors request leaves factors empty, so MakeSensor gives the sensor
      // no reading. Such a failure does not count toward the unanswered limit.
      if (util::Error err = r.Do(ctx, freq, &resp)) {
        if (ctx.Done()) return err.Wrap("Get Sensor Reading Factors: ");
      } else if (resp.completionCode == 0) {
        factors = DecodeReadingFactors(resp.data);
      }
    }
    list.sensors.push_back(MakeSensor(rec, reading, factors));
  }
  *out = std::move(list);
  return util::Error();
}

int SensorReader::walks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return repo_.walks();
}

size_t SensorReader::MemoryBytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sizeof(*this) + repo_.MemoryBytes();
}

}  // namespace rmcp
