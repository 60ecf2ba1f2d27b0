#include "rmcp/sensor.h"

#include "rmcp/sensor_events.h"

namespace rmcp {

std::optional<SensorReading> DecodeSensorReading(std::span<const uint8_t> data) {
  if (data.size() < 2) return std::nullopt;
  SensorReading r;
  r.raw = data[0];
  r.eventsEnabled = (data[1] & 0x80) != 0;
  r.scanningEnabled = (data[1] & 0x40) != 0;
  r.unavailable = (data[1] & 0x20) != 0;
  if (data.size() > 2) r.states = data[2];
  if (data.size() > 3) r.states |= static_cast<uint16_t>((data[3] & 0x7f) << 8);
  return r;
}

const char* ThresholdStatus(uint16_t bits) {
  if (bits & 0x04) return "lnr";
  if (bits & 0x20) return "unr";
  if (bits & 0x02) return "lcr";
  if (bits & 0x10) return "ucr";
  if (bits & 0x01) return "lnc";
  if (bits & 0x08) return "unc";
  return "ok";
}

bmc::Sensor MakeSensor(const SensorRecord& rec, const std::optional<SensorReading>& reading,
                       const std::optional<ConversionFactors>& factors) {
  bmc::Sensor s;
  s.name = rec.name;
  s.number = rec.number;
  s.entityID = rec.entityID;
  s.entityInstance = rec.entityInstance;
  s.sensorType = rec.sensorType;
  s.record = rec.kind;

  // ipmitool shows "Disabled" for a sensor not scanned and "No Reading" for
  // an unavailable one; both are ns without a reading.
  if (!reading || !reading->scanningEnabled || reading->unavailable ||
      (rec.IsNonLinear() && !factors)) {
    s.status = "ns";
    s.noReading = true;
    return s;
  }
  if (!rec.IsThreshold()) {
    s.status = "ok";
    s.states = StateTexts(rec.sensorType, rec.eventType, reading->states);
    return s;
  }
  s.status = ThresholdStatus(reading->states);
  // Compact records carry no conversion, and a full record may say there is
  // no analog reading: ipmitool then prints an empty reading.
  if (rec.kind != bmc::Sensor::Record::kFull || rec.format == AnalogFormat::kNone) return s;
  double v = ConvertReading(rec, rec.IsNonLinear() ? *factors : rec.factors, reading->raw);
  PrintedReading p = PrintedAsIpmitool(v, UnitText(rec));
  s.value = p.value;
  if (p.value) s.unit = std::move(p.unit);
  return s;
}

}  // namespace rmcp
