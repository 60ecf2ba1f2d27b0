// The words for sensor types and event offsets, from the tables of the IPMI
// v2.0 (tables 42-1 generic event/reading types, 42-3 sensor types
// and their sensor-specific offsets), worded as ipmitool 1.8.19 prints them
// in "sdr elist" and "sel list": the families and the event-log categories
// read those words, so the native records must carry the same ones.
#ifndef CORVANE_RMCP_SENSOR_EVENTS_H_
#define CORVANE_RMCP_SENSOR_EVENTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rmcp {

// Event/reading type codes (IPMI v2.0 table 42-1).
inline constexpr uint8_t kEventTypeThreshold = 0x01;
inline constexpr uint8_t kEventTypeSensorSpecific = 0x6f;

// "Temperature", "Power Supply", "Drive Slot / Bay"; "reserved" for 00h and
// "Unknown" past 2Ch (OEM types included).
std::string_view SensorTypeName(uint8_t sensorType);

// The text of one event offset (0..15): a generic event/reading type
// (01h..0Ch) reads its own table, 6Fh the sensor type's table. Some
// sensor-specific offsets have texts for given values of event data 2
// ("Config Error: Vendor Mismatch", the firmware progress codes); `data2` is
// that byte when event data 1 says it is given. None where ipmitool has no
// text; an entry can also be an empty text.
std::optional<std::string_view> EventText(uint8_t sensorType, uint8_t eventType, uint8_t offset,
                                          std::optional<uint8_t> data2 = std::nullopt);

// A discrete sensor's asserted states (bit n = offset n of Get Sensor
// Reading's state bytes) as "sdr elist" lists them: each offset's text in
// offset order, offsets without text left out.
std::vector<std::string> StateTexts(uint8_t sensorType, uint8_t eventType, uint16_t states);

}  // namespace rmcp

#endif  // CORVANE_RMCP_SENSOR_EVENTS_H_
