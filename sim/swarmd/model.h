// What one simulated BMC is: its identity, LAN settings, chassis, DCMI
// power, sensors with their SDR records, and its event log. A model is
// immutable once built; readings that change over time are functions of
// the time, so that the truth a test asks for and the answer a client
// gets agree without shared state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bytes.h"

namespace swarm {

// Threshold order of the IPMI bit fields (Get Sensor Thresholds, the
// readable-threshold mask, the comparison status of Get Sensor Reading).
enum Threshold { kLnc = 0, kLc = 1, kLnr = 2, kUnc = 3, kUc = 4, kUnr = 5 };

// Linearization codes of the SDR (IPMI v2.0 table 43-1, byte 24).
enum Linearization : uint8_t {
  kLinear = 0x00,
  kLn = 0x01,
  kLog10 = 0x02,
  kLog2 = 0x03,
  kExp = 0x04,
  kExp10 = 0x05,
  kExp2 = 0x06,
  kInverse = 0x07,
  kSquare = 0x08,
  kCube = 0x09,
  kSqrt = 0x0a,
  kCubeRoot = 0x0b,
};

// Analog data formats (SDR sensor units 1, bits 7:6).
enum AnalogFormat : uint8_t { kUnsigned = 0, kOnesComplement = 1, kTwosComplement = 2 };

struct Sensor {
  std::string name;  // at most 16 bytes
  uint8_t number = 0;
  uint8_t lun = 0;
  bool compact = false;    // SDR type 02h, else full (01h)
  bool threshold = true;   // event/reading type 01h, else sensor-specific 6Fh
  uint8_t sensorType = 0;  // 01h temperature, 02h voltage, 04h fan, 08h power supply...
  uint8_t entityId = 0;
  uint8_t entityInstance = 1;
  // Threshold sensors: conversion y = L[(M*x + B*10^Bexp) * 10^Rexp].
  uint8_t format = kUnsigned;
  bool percentage = false;
  uint8_t baseUnit = 0;
  uint8_t linearization = kLinear;
  int16_t m = 1;  // 10 bits, signed
  int16_t b = 0;  // 10 bits, signed
  int8_t bExp = 0;
  int8_t rExp = 0;
  uint8_t readable = 0;  // bit per Threshold
  std::array<uint8_t, 6> thresholds{};
  // The reading: raw = base + round(drift * sin(2 pi (t + phase) / period)).
  uint8_t raw = 0;
  uint8_t drift = 0;
  uint16_t driftPeriod = 600;
  uint16_t driftPhase = 0;
  bool noReading = false;
  // Discrete sensors: supported and asserted state offsets.
  uint16_t supported = 0;
  uint16_t states = 0;
};

struct SelEntry {
  uint16_t id = 0;
  uint32_t time = 0;
  uint8_t generator[2] = {0x20, 0x00};
  uint8_t sensorType = 0;
  uint8_t sensorNumber = 0;
  uint8_t eventDirType = 0;  // bit 7 deassertion, bits 6:0 event/reading type
  uint8_t data[3] = {0xff, 0xff, 0xff};
};

struct LanConfig {
  // Parameters of Get LAN Configuration Parameters, each without the
  // revision byte; a missing one answers "parameter not supported".
  std::vector<std::pair<uint8_t, Bytes>> params;
  const Bytes* Find(uint8_t p) const;
};

struct Model {
  // Get Device ID
  uint8_t deviceId = 0x20;
  uint8_t deviceRev = 0x81;  // bit 7: provides device SDRs
  uint8_t fwMajor = 1;       // bit 7 clear: device available
  uint8_t fwMinor = 0;       // BCD
  uint8_t support = 0x9f;
  uint32_t manufacturer = 10876;
  uint16_t product = 0x0728;
  std::optional<std::array<uint8_t, 4>> aux;
  std::array<uint8_t, 16> guid{};
  // ipmi_sim answers neither Get Device GUID nor Get System Info
  // Parameters; the sim personality does the same.
  bool deviceGuid = true;
  bool systemInfo = true;
  std::string systemName;
  // Supermicro OEM Get Board ID (netfn 30h, cmd 21h), which ipmitool asks
  // to name the DIMM of a memory event.
  std::optional<uint16_t> boardId;

  LanConfig lan;
  std::array<uint8_t, 4> chassis{0x21, 0x00, 0x40, 0x00};

  // DCMI Get Power Reading: current = power + round(powerDrift * sin(...)).
  uint16_t power = 0, powerMin = 0, powerMax = 0, powerAvg = 0, powerDrift = 0;
  uint32_t powerPeriodMs = 1000;
  bool powerActive = true;

  std::vector<Sensor> sensors;  // in SDR order, after the BMC's own locator record
  std::string locatorName = "BMC";
  uint32_t sdrAddTime = 0;

  std::vector<SelEntry> sel;
  uint16_t selCapacity = 1000;  // entries
  uint8_t selOps = 0x0a;        // delete, reserve
  bool selOverflow = false;
  uint32_t selEraseTime = 0;
};

// The SDR records of the model in repository order: the management
// controller locator first, then one per sensor.
Bytes SdrRecord(const Model& m, size_t index, uint16_t recordId);
inline size_t SdrCount(const Model& m) { return m.sensors.size() + 1; }

// The integer a raw byte stands for in the sensor's analog data format,
// and the raw byte `delta` steps from `raw`, clamped to the format.
int RawValue(const Sensor& s, uint8_t raw);
uint8_t AddRaw(const Sensor& s, uint8_t raw, int delta);

// The raw reading at `t` seconds since the swarm started.
uint8_t RawAt(const Sensor& s, double t);

// Get Sensor Reading byte 3: threshold comparison bits, or the asserted
// discrete states 0 to 7.
uint8_t ComparisonBits(const Sensor& s, uint8_t raw);

// The value a client computes from a raw byte and the record's factors.
double Convert(const Sensor& s, uint8_t raw);

// The inverse for building a personality: the raw byte nearest `value`,
// clamped to the format's range.
uint8_t ToRaw(const Sensor& s, double value);

// The status word ipmitool prints in "sdr elist" for these comparison
// bits: ok, lnc, lcr, lnr, unc, ucr, unr.
const char* StatusWord(uint8_t bits);

// DCMI current power at `t`.
uint16_t PowerAt(const Model& m, double t);

}  // namespace swarm
