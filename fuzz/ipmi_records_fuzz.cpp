// The native decoders of SDR records, sensor readings and SEL entries, and
// the repository and event-log walks over a BMC whose every answer comes
// from the input. Beyond not crashing: every text is valid UTF-8 (a label or
// log line of invalid UTF-8 fails a scrape), a value is a finite number, and
// the walks end within their bounds whatever the BMC links to.
//
// The first byte picks the mode: 0 decodes the rest as one SDR record (a
// length byte first) with a reading after it, as 16-byte SEL entries and as
// SEL info;
// 1 and 2 walk the repository and the log, each answer taken from the input
// as [completion code][length][data].
#include <cmath>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz_util.h"
#include "rmcp/sdr.h"
#include "rmcp/sel.h"
#include "rmcp/sel_reader.h"
#include "rmcp/sensor.h"
#include "rmcp/sensor_reader.h"
#include "util/utf8.h"

namespace {

void Check(const std::string& s) {
  if (!util::ValidUTF8(s)) std::abort();
}

void Check(const bmc::Sensor& s) {
  Check(s.name);
  Check(s.status);
  Check(s.unit);
  for (const auto& t : s.states) Check(t);
  if (s.value && !std::isfinite(*s.value)) std::abort();
}

void Check(const bmc::SELEntry& e) {
  Check(e.sensor);
  Check(e.event);
  Check(e.direction);
}

class InputBMC : public rmcp::Requester {
 public:
  explicit InputBMC(std::span<const uint8_t> in) : in_(in) {}
  util::Error Do(const util::Context&, const rmcp::Request&, rmcp::Response* out) override {
    if (in_.size() < 2) return util::Error::New("no more answers");
    out->completionCode = in_[0];
    size_t n = std::min<size_t>(in_[1], in_.size() - 2);
    out->data.assign(in_.begin() + 2, in_.begin() + 2 + n);
    in_ = in_.subspan(2 + n);
    return util::Error();
  }

 private:
  std::span<const uint8_t> in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Quiet();
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  const util::Context ctx = util::Context::Background();
  switch (data[0] % 3) {
    case 0: {
      // [record length][record][reading (4)][reading factors (7)]
      size_t n = in.empty() ? 0 : std::min<size_t>(in[0], in.size() - 1);
      std::span<const uint8_t> record = in.subspan(std::min<size_t>(1, in.size()), n);
      std::span<const uint8_t> rest = in.subspan(std::min(in.size(), 1 + n));
      rmcp::SensorRecord rec;
      if (rmcp::DecodeSDR(record, &rec) == rmcp::SDRDecode::kSensor) {
        auto reading = rmcp::DecodeSensorReading(rest.first(std::min<size_t>(rest.size(), 4)));
        std::optional<rmcp::ConversionFactors> factors;
        if (rest.size() > 4) factors = rmcp::DecodeReadingFactors(rest.subspan(4));
        Check(rmcp::MakeSensor(rec, reading, factors));
      }
      for (size_t i = 0; i + rmcp::kSELEntrySize <= in.size(); i += rmcp::kSELEntrySize) {
        for (auto d : {rmcp::SELDialect::kStandard, rmcp::SELDialect::kSupermicro}) {
          if (auto e = rmcp::DecodeSELEntry(in.subspan(i, rmcp::kSELEntrySize), d)) Check(*e);
        }
      }
      if (auto info = rmcp::DecodeSELInfo(in)) rmcp::ToSELInfo(*info);
      break;
    }
    case 1: {
      InputBMC bmc(in);
      rmcp::SensorReader reader;
      bmc::SensorList list;
      for (int round = 0; round < 2; ++round) {
        if (reader.GetSensors(ctx, bmc, &list)) break;
        if (list.sensors.size() > rmcp::kMaxSensorRecords) std::abort();
        for (const auto& s : list.sensors) Check(s);
      }
      break;
    }
    case 2: {
      InputBMC bmc(in);
      rmcp::EventLogReader reader;
      std::vector<bmc::SELEntry> entries;
      for (int round = 0; round < 2; ++round) {
        if (reader.GetSELEntries(ctx, bmc, &entries)) break;
        if (entries.size() > rmcp::kMaxSELEntries) std::abort();
        for (const auto& e : entries) Check(e);
      }
      break;
    }
  }
  return 0;
}
