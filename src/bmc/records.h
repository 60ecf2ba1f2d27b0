// What a BMC tells: typed records, one per kind of question the collectors
// ask. A backend fills them (from ipmitool's printout, or from IPMI packets
// read natively), and the collectors turn them into metrics; a collector
// never knows which backend answered.
//
// Texts hold the words ipmitool prints for the same fact ("Set Complete",
// "X10DRI/T", "degrees C", "Upper Non-critical going high"), so that the
// metrics and their labels read the same whichever backend filled them.
#ifndef CORVANE_BMC_RECORDS_H_
#define CORVANE_BMC_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bmc {

// Get Device ID ("mc info").
struct DeviceID {
  std::string ipmiVersion;       // "2.0"; empty when the BMC did not say
  std::string firmwareRevision;  // "3.88"
  // The IANA enterprise number of the maker; none when not given, 0 when
  // given in a form that does not read (no maker has the number 0).
  std::optional<uint32_t> manufacturerID;
  uint16_t productID = 0;
  // The product's name as ipmitool derives it from maker and product
  // number ("X10DRI/T"; "Unknown (0x1234)" for a product it does not know).
  std::string productName;
  std::optional<bool> deviceAvailable;
  std::optional<bool> providesDeviceSDRs;
};

// The LAN configuration parameters of the BMC's LAN channel ("lan print").
// Each is absent when the BMC did not give it.
struct LANConfig {
  std::optional<std::string> setInProgress;   // "Set Complete", "Set In Progress", "Commit Write"
  std::optional<std::string> ipAddress;       // dotted decimal
  std::optional<std::string> defaultGateway;  // dotted decimal
};

// Get Chassis Status ("chassis status"). Every flag false when not given.
struct ChassisStatus {
  bool powerOn = false;
  bool powerOverload = false;
  bool powerInterlock = false;
  bool mainPowerFault = false;
  bool powerControlFault = false;
  bool intrusion = false;  // "Chassis Intrusion: active"
  bool frontPanelLockout = false;
  bool driveFault = false;
  bool coolingFault = false;  // "Cooling/Fan Fault"
};

// DCMI Get Power Reading ("dcmi power reading"), in watts. A value is absent
// when the answer did not carry it.
struct PowerReading {
  std::optional<double> current;  // instantaneous
  std::optional<double> minimum;
  std::optional<double> maximum;
  std::optional<double> average;
  // Every input voltage reported, in the order given (DCMI's power reading
  // carries none; some printouts add one).
  std::vector<double> inputVoltages;
  // The state word of each power supply listed ("ok", "warning", ...), in
  // order, and the overall health word, where a BMC reports them.
  std::vector<std::string> supplyStates;
  std::optional<std::string> overallHealth;
  // "Power reading state is: activated".
  std::optional<bool> active;
};

// One sensor of the SDR repository with its current reading ("sdr elist").
struct Sensor {
  std::string name;  // the SDR's id string, trimmed; valid UTF-8
  uint8_t number = 0;
  uint8_t entityID = 0;
  uint8_t entityInstance = 0;
  // IPMI sensor type (0x01 temperature, 0x04 fan, 0x08 power supply, ...);
  // 0 when the source does not tell.
  uint8_t sensorType = 0;
  // Where the sensor was described: a full or a compact sensor record.
  enum class Record : uint8_t { kFull, kCompact } record = Record::kFull;
  // ok, ns, nc, cr, nr, lnc, unc, lcr, ucr, lnr or unr, as ipmitool prints
  // it; a printout may hold another word, which each reader judges.
  std::string status;
  // The BMC has no reading ("No Reading", or scanning disabled).
  bool noReading = false;
  // A threshold sensor's reading in its unit, rounded as ipmitool prints
  // it, and the unit ("degrees C", "RPM", "Volts", "percent", ...;
  // "unspecified" for a sensor without one, as ipmitool prints it). The
  // unit is empty only when nothing at all followed the number, which
  // ipmitool never prints.
  std::optional<double> value;
  std::string unit;
  // A discrete sensor's asserted state texts ("Presence detected",
  // "Power Supply AC lost").
  std::vector<std::string> states;
};

struct SensorList {
  std::vector<Sensor> sensors;  // in repository order
  // Sensors a backend left out to bound its memory (a runaway repository
  // or printout), counted.
  size_t leftOut = 0;
};

// Get SEL Info ("sel info"). Absent values were not given.
struct SELInfo {
  std::optional<double> entries;
  std::optional<double> freeSpace;  // bytes
  std::optional<double> percentUsed;
  std::optional<bool> overflow;
  // Seconds since the epoch; none when the BMC says "not available".
  std::optional<int64_t> lastAddTime;
  std::optional<int64_t> lastEraseTime;
};

// One entry of the event log ("sel list").
struct SELEntry {
  uint16_t recordID = 0;
  // Seconds since the epoch; 0 when unknown (a time before the BMC's clock
  // was set, or a text that does not read).
  double timestamp = 0;
  uint8_t sensorType = 0;  // 0 when not known
  std::string sensor;      // "Temperature #0x12"
  std::string event;       // "Upper Non-critical going high"
  std::string direction;   // "Asserted" or "Deasserted"
};

}  // namespace bmc

#endif  // CORVANE_BMC_RECORDS_H_
