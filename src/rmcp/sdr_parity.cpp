/*
 * Renders native sensors and SEL entries, and ipmitool's printed lines, into the same
 * pipe-separated strings, so Differences can compare them position by position. Sensor lines go
 * through ipmi::ParseSDRLine and are then shown like native sensors. SEL lines are split on '|'
 * here, and their dates go through ipmi::ParseSELTime, so both sides print times as whole seconds
 * with "%.0f".
 */
#include "rmcp/sdr_parity.h"

#include <cstdio>
#include <optional>

#include "ipmi/parse.h"

namespace rmcp {
namespace {

// "%.10g" gives short forms such as "12.5" and exponent form for very large or small values; a
// missing value shows as "none".
std::string Num(const std::optional<double>& v) {
  if (!v) return "none";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10g", *v);
  return buf;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ";") + s;
  return out;
}

// Only spaces are trimmed, and a line of blanks gives the empty string.
std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(' ') - b + 1));
}

template <typename F>
void Lines(std::string_view text, F f) {
  // A trailing newline yields no empty last line, but empty lines inside the text are passed on.
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    f(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// ID, date, time, sensor, event, direction; or ID, sensor, data.
std::string ShowEntryLine(std::string_view line) {
  std::vector<std::string> col;
  for (size_t start = 0;;) {
    size_t bar = line.find('|', start);
    col.push_back(Trim(line.substr(start, bar == std::string_view::npos ? bar : bar - start)));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  // The ID column is read as hexadecimal, so "001a" gives 26, and text that does not read gives 0.
  unsigned long id = std::strtoul(col[0].c_str(), nullptr, 16);
  // A three-column line has no time stamp: the time shows as 0 and the direction as empty after
  // the final '|'.
  if (col.size() == 3) return std::to_string(id) + "|0|" + col[1] + "|" + col[2] + "|";
  if (col.size() != 6) return "unreadable line: " + std::string(line);
  char t[32];
  // Date and time are joined back as printed, with " | ", before ParseSELTime reads them.
  std::snprintf(t, sizeof t, "%.0f", ipmi::ParseSELTime(col[1] + " | " + col[2]));
  return std::to_string(id) + "|" + t + "|" + col[3] + "|" + col[4] + "|" + col[5];
}

}  // namespace

std::string ShowSensor(const bmc::Sensor& s) {
  char id[8], entity[16];
  // The number prints as two lowercase hex digits, such as 0x07.
  std::snprintf(id, sizeof id, "0x%02x", s.number);
  std::snprintf(entity, sizeof entity, "%d.%d", s.entityID, s.entityInstance);
  return s.name + "|" + id + "|" + entity + "|" + s.status + "|" +
         (s.noReading ? "noReading" : "") + "|" + Num(s.value) + "|" + s.unit + "|" +
         Join(s.states);
}

std::vector<std::string> ShowPrintedSensors(std::string_view printout) {
  std::vector<std::string> out;
  Lines(printout, [&](std::string_view line) {
    if (auto s = ipmi::ParseSDRLine(line)) out.push_back(ShowSensor(*s));
  });
  return out;
}

std::vector<std::string> ShowSensors(const bmc::SensorList& list, bmc::Sensor::Record kind) {
  std::vector<std::string> out;
  for (const bmc::Sensor& s : list.sensors)
    if (s.record == kind) out.push_back(ShowSensor(s));
  return out;
}

std::string ShowEntry(const bmc::SELEntry& e) {
  char t[32];
  std::snprintf(t, sizeof t, "%.0f", e.timestamp);
  return std::to_string(e.recordID) + "|" + t + "|" + e.sensor + "|" + e.event + "|" + e.direction;
}

std::vector<std::string> ShowPrintedEntries(std::string_view printout) {
  std::vector<std::string> out;
  Lines(printout, [&](std::string_view line) {
    if (line.find('|') != std::string_view::npos) out.push_back(ShowEntryLine(line));
  });
  return out;
}

// The shorter list is padded with "(none)" so that extra elements on either side show up;
// positions count from 1.
std::vector<std::string> Differences(std::string_view what, const std::vector<std::string>& native,
                                     const std::vector<std::string>& printed) {
  std::vector<std::string> out;
  for (size_t i = 0; i < std::max(native.size(), printed.size()); ++i) {
    std::string n = i < native.size() ? native[i] : "(none)";
    std::string p = i < printed.size() ? printed[i] : "(none)";
    if (n != p) {
      out.push_back(std::string(what) + " " + std::to_string(i + 1) + ": native " + n +
                    " / ipmitool " + p);
    }
  }
  return out;
}

}  // namespace rmcp
