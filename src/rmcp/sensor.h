// A sensor's reading (Get Sensor Reading, IPMI v2.0 section 35.14) turned
// into the record "sdr elist" shows for it: status, value and unit, or
// asserted states. Pure functions over bytes.
#ifndef CORVANE_RMCP_SENSOR_H_
#define CORVANE_RMCP_SENSOR_H_

#include <cstdint>
#include <optional>
#include <span>

#include "bmc/records.h"
#include "rmcp/sdr.h"

namespace rmcp {

// IPMI commands the sensor walk sends (network function Sensor/Event).
inline constexpr uint8_t kNetFnSensor = 0x04;
inline constexpr uint8_t kCmdGetSensorReadingFactors = 0x23;
inline constexpr uint8_t kCmdGetSensorReading = 0x2d;

// What Get Sensor Reading answered.
struct SensorReading {
  uint8_t raw = 0;
  bool eventsEnabled = false;
  bool scanningEnabled = false;
  bool unavailable = false;  // "reading/state unavailable"
  // Threshold sensors: the comparison bits (0 lnc, 1 lcr, 2 lnr, 3 unc,
  // 4 ucr, 5 unr). Discrete sensors: the asserted states, offsets 0..14.
  uint16_t states = 0;
};

// Decodes the bytes after the completion code; none when fewer than two (a
// BMC may leave out the state bytes, which then read as 0).
std::optional<SensorReading> DecodeSensorReading(std::span<const uint8_t> data);

// The status ipmitool prints for a threshold sensor's comparison bits: the
// worst of lnr, unr, lcr, ucr, lnc, unc (in that order), else ok.
const char* ThresholdStatus(uint16_t bits);

// The sensor as "sdr elist" shows it. `reading` is none when the BMC gave
// no usable answer (a completion code, a short response): ns, no reading.
// `factors` are a non-linear sensor's from Get Sensor Reading Factors; a
// non-linear sensor without them has no reading, as in ipmitool.
bmc::Sensor MakeSensor(const SensorRecord& rec, const std::optional<SensorReading>& reading,
                       const std::optional<ConversionFactors>& factors = std::nullopt);

}  // namespace rmcp

#endif  // CORVANE_RMCP_SENSOR_H_
