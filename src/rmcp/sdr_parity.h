// The native records set beside what the ipmitool backend reads from
// ipmitool's printout of the same BMC: the parity checks of the unit tests
// and of the end-to-end test against the simulated BMC. Not part of the
// exporter.
#ifndef CORVANE_RMCP_SDR_PARITY_H_
#define CORVANE_RMCP_SDR_PARITY_H_

#include <string>
#include <string_view>
#include <vector>

#include "bmc/records.h"

namespace rmcp {

// One sensor, or one printed sensor line as ipmi::ParseSDRLine reads it,
// as "name|0x12|7.1|status|noReading|value|unit|state;state".
std::string ShowSensor(const bmc::Sensor& s);
// The sensor lines of an "sdr elist" printout, shown so.
std::vector<std::string> ShowPrintedSensors(std::string_view printout);

// One entry, or one printed "sel list" line, as
// "recordID|time|sensor|event|direction" (the time as the event-log
// collector reads the printed date; a line without time stamp as 0).
std::string ShowEntry(const bmc::SELEntry& e);
std::vector<std::string> ShowPrintedEntries(std::string_view printout);

// The differences, one text each ("sensor 3: native ... ipmitool ..."); none
// when the lists are equal, element for element.
std::vector<std::string> Differences(std::string_view what, const std::vector<std::string>& native,
                                     const std::vector<std::string>& printed);

// The native sensors of one record kind, shown.
std::vector<std::string> ShowSensors(const bmc::SensorList& list, bmc::Sensor::Record kind);

}  // namespace rmcp

#endif  // CORVANE_RMCP_SDR_PARITY_H_
