// ipmitool's printouts read into the BMC records: one pure function per
// command the collectors run, with the fixed patterns the collectors have
// always read them with, so that a record holds exactly what the printout
// gave them. Lines a function does not know are skipped; nothing here fails.
#ifndef CORVANE_IPMI_PARSE_H_
#define CORVANE_IPMI_PARSE_H_

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "bmc/records.h"

namespace ipmi {

// "mc info". Texts are valid UTF-8: invalid bytes from the BMC come out as
// U+FFFD.
bmc::DeviceID ParseMCInfo(std::string_view text);

// "lan print": the first "Set in Progress", "IP Address" and "Default
// Gateway IP" values, each as printed (trimmed).
bmc::LANConfig ParseLANPrint(std::string_view text);

// "chassis status", line by line; a later line with the same key wins.
bmc::ChassisStatus ParseChassisStatus(std::string_view text);

// "dcmi power reading". Read on the whole text: a label may start after the
// colon of a line without a number and run on into the next line's label.
// A value goes to the first field its label names, in the order
// Instantaneous, Average, Maximum, Input Voltage, Minimum; of several, the
// last counts (input voltages are all kept, in order).
bmc::PowerReading ParseDCMIPowerReading(std::string_view text);

// One sensor line of "sdr elist", e.g.
//   "Ambient Temp     | 0Eh | ok  |  7.1 | 29 degrees C"
//   "PS 2 Status      | 5Ah | ok  | 10.2 | Presence detected, Power Supply AC lost"
// Nothing for a line that is no sensor: garbage, more or fewer than five
// columns (a "|" in the name), a status that is not one word of letters,
// digits and "_", a malformed sensor number or entity, a reading that starts
// like a number but is none ("1.2.3 degrees C", "nan RPM"), an overlong name
// or unit, and the locator rows of "elist all" ("Dynamic MC @ 20h").
std::optional<bmc::Sensor> ParseSDRLine(std::string_view line);

// The most sensor lines one "sdr elist full" printout is read into: far
// above any BMC's repository, and a bound on what a runaway printout (16
// MiB of short lines) costs while it is read.
inline constexpr size_t kMaxSensorLines = 50000;

// Every sensor line of "sdr elist full", in order, repeats included; past
// `maxSensors` lines the rest is counted in leftOut.
bmc::SensorList ParseSDRElist(std::string_view text, size_t maxSensors = kMaxSensorLines);

// "-v sdr elist all": every sensor record ipmitool prints in its verbose
// form ("Sensor ID : PSU2_Status (0x5a)", " Entity ID : 10.2 (...)",
// " Sensor Type (Discrete): Power Supply (0x08)", " Sensor Reading : 0h",
// " States Asserted : Power Supply" with one "[text]" line per state), in
// order: name, number, entity, sensor type, status and asserted states.
// The status is the "Status" line's for a threshold sensor ("Not
// Available" as ns); a discrete sensor is ok, or ns when it has no reading.
// Records without a sensor type (the controllers' locators) and records
// that do not read are skipped; past `maxSensors` the rest is counted.
struct VerboseSensor {
  bmc::Sensor sensor;
  bool threshold = false;
};
std::vector<VerboseSensor> ParseSDRVerbose(std::string_view text,
                                           size_t maxSensors = kMaxSensorLines);

// "sel info": entries, free space (the first word of its value), percent
// used, and overflow (true only for the exact word "true").
bmc::SELInfo ParseSELInfo(std::string_view text);

// "sel list": one entry per line of at least six fields set off by " | ".
std::vector<bmc::SELEntry> ParseSELList(std::string_view text);

// Seconds since the Unix epoch of "MM/DD/YYYY | hh:mm:ss" as the event list
// prints its date and time columns (see parse.cpp for the accepted forms);
// 0 when it does not read.
double ParseSELTime(std::string_view text);

// Compiles the patterns now, so that start-up rather than the first run pays
// for them and a broken pattern stops the process before it serves anything.
void CompilePatterns();

}  // namespace ipmi

#endif  // CORVANE_IPMI_PARSE_H_
