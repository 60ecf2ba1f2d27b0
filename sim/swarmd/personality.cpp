/*
 * Generates one simulated BMC's model from the swarm seed and its index, with no state kept
 * between calls. The vendor is drawn from a stream of its own; everything else comes from one Rng
 * in program order: firmware, LAN parameters, sensor plans, conversion factors, raw readings with
 * rare faults and drift, chassis bits, DCMI power, and the event log. Sensor plans are a core list
 * for one of two naming sets plus groups of extra sensors that are asked for more until the
 * board's target count is reached. All of these steps share one generator, so the order of the
 * steps is part of the output.
 */
#include "personality.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <string>

#include "rng.h"

namespace swarm {
namespace {

// Marks a threshold a plan does not have. MakeThreshold tests it with isnan, since NaN never
// compares equal to itself.
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// IPMI unit codes (IPMI v2.0 section 43.17).
enum Unit : uint8_t {
  kUnitNone = 0,
  kDegC = 1,
  kVolts = 4,
  kAmps = 5,
  kWatts = 6,
  kCfm = 17,
  kRpm = 18
};

// Entity ids (IPMI v2.0 section 43.14).
enum Entity : uint8_t {
  kProcessor = 3,
  kDriveBay = 4,
  kSystemBoard = 7,
  kPowerSupply = 10,
  kAddInCard = 11,
  kChassis = 23,
  kFanDevice = 29,
  kMemoryDevice = 32,
  kAirInlet = 55,
};

// Selects the factor table in FactorsFor and the unit in UnitOf.
enum class Kind { kTemp, kRpm, kPercent, kVolts, kAmps, kWatts, kCfm };

// Conversion factors one sensor kind is found with on real boards.
struct Factors {
  int16_t m;
  int16_t b;
  int8_t bExp;
  int8_t rExp;
  uint8_t format;
  uint8_t linearization;
};

// The last entry gives half a degree per count: M = 5 with rExp = -1, so raw 90 reads 45.
const Factors kTempFactors[] = {
    {1, 0, 0, 0, kUnsigned, kLinear},
    {1, 0, 0, 0, kTwosComplement, kLinear},
    {5, 0, 0, -1, kUnsigned, kLinear},  // half degrees
};
// For example, {1, 0, 0, 2} gives 100 rpm per count, and {60, ...} gives 60 rpm per count.
const Factors kRpmFactors[] = {
    {60, 0, 0, 0, kUnsigned, kLinear}, {75, 0, 0, 0, kUnsigned, kLinear},
    {1, 0, 0, 2, kUnsigned, kLinear},  {98, 0, 0, 0, kUnsigned, kLinear},
    {64, 0, 0, 0, kUnsigned, kLinear},
};
const Factors kPercentFactors[] = {
    {1, 0, 0, 0, kUnsigned, kLinear},
    {4, 0, 0, -1, kUnsigned, kLinear},
};
const Factors kAmpFactors[] = {
    {1, 0, 0, -1, kUnsigned, kLinear},
    {5, 0, 0, -2, kUnsigned, kLinear},
    {12, 0, 0, -2, kUnsigned, kLinear},
};
const Factors kWattFactors[] = {
    {4, 0, 0, 0, kUnsigned, kLinear},
    {5, 0, 0, 0, kUnsigned, kLinear},
    {1, 0, 0, 1, kUnsigned, kLinear},
    {8, 0, 0, 0, kUnsigned, kLinear},
};

// Voltage factors depend on the rail: a step of about 1/200 of it.
Factors VoltFactors(Rng& r, double nominal) {
  // The rail's size picks the step; its sign matters only for the one's-complement case below.
  double a = std::fabs(nominal);
  // Example: with {2, ...}, raw 110 reads 220 V; with {1, 10, 1, 0}, y = x + 10 * 10, so raw 120
  // reads 220 V.
  if (a >= 150) {
    // Mains input: 2 V steps, or 1 V steps above an offset of 100 V.
    return r.Chance(0.7) ? Factors{2, 0, 0, 0, kUnsigned, kLinear}
                         : Factors{1, 10, 1, 0, kUnsigned, kLinear};
  }
  // A negative rail in one's complement, the format's rare real use.
  if (nominal < 0) return Factors{12, 0, 0, -2, kOnesComplement, kLinear};
  // A 12 V rail with M = 6 and rExp = -2 steps by 0.06 V: raw 200 reads 12 V, and 255 reaches 15.3
  // V, above its 13.8 V unr.
  if (a >= 10)
    return r.Chance(0.5) ? Factors{6, 0, 0, -2, kUnsigned, kLinear}
                         : Factors{63, 0, 0, -3, kUnsigned, kLinear};
  if (a >= 4)
    return r.Chance(0.5) ? Factors{3, 0, 0, -2, kUnsigned, kLinear}
                         : Factors{26, 0, 0, -3, kUnsigned, kLinear};
  if (a >= 2)
    return r.Chance(0.5) ? Factors{2, 0, 0, -2, kUnsigned, kLinear}
                         : Factors{16, 0, 0, -3, kUnsigned, kLinear};
  // Rails below 2 V step by 9 mV or 10 mV.
  return r.Chance(0.5) ? Factors{9, 0, 0, -3, kUnsigned, kLinear}
                       : Factors{1, 0, 0, -2, kUnsigned, kLinear};
}

// A sensor before it has factors and a raw reading.
struct SensorPlan {
  std::string name;
  Kind kind = Kind::kTemp;
  uint8_t sensorType = 0x01;
  uint8_t entity = kSystemBoard;
  double nominal = 0;  // the value it reads when all is well
  double spread = 0;   // +- around the nominal, chosen once per BMC
  // lnc lc lnr unc uc unr in the value domain, NaN where there is none
  double thr[6] = {kNone, kNone, kNone, kNone, kNone, kNone};
  // Plain clears this; MakeThreshold gives a missing reading or an out-of-band value only when it
  // is set.
  bool allowFaults = true;
};

struct DiscretePlan {
  std::string name;
  uint8_t sensorType = 0;
  uint8_t entity = kSystemBoard;
  // Both masks have one bit per state offset. compact selects an SDR type 02h record.
  uint16_t supported = 0;
  uint16_t states = 0;
  bool compact = false;
};

// Only upper thresholds, 5 units apart, with a spread of 3: unc 85 gives uc 90 and unr 95.
SensorPlan Temp(std::string name, uint8_t entity, double nominal, double unc) {
  SensorPlan s{std::move(name), Kind::kTemp, 0x01, entity, nominal, 3};
  s.thr[kUnc] = unc;
  s.thr[kUc] = unc + 5;
  s.thr[kUnr] = unc + 10;
  return s;
}

// Only lower thresholds, fixed at 700, 500 and 300 rpm whatever the nominal speed, with a spread
// of 400.
SensorPlan Fan(std::string name, double nominal) {
  SensorPlan s{std::move(name), Kind::kRpm, 0x04, kFanDevice, nominal, 400};
  s.thr[kLnr] = 300;
  s.thr[kLc] = 500;
  s.thr[kLnc] = 700;
  return s;
}

// No spread, and all six thresholds are set. Example: 12 V gives lnc 11.4, lc 10.8, lnr 10.2, unc
// 12.6, uc 13.2 and unr 13.8. For -12 V the lower ones are -12.6 down to -13.8, still below the
// nominal.
SensorPlan Volt(std::string name, double nominal, uint8_t entity = kSystemBoard) {
  SensorPlan s{std::move(name), Kind::kVolts, 0x02, entity, nominal, 0};
  double a = std::fabs(nominal);
  // Windows of 5, 10 and 15 per cent around the rail, ordered by value
  // also for the negative rail.
  double lo[3] = {nominal - 0.05 * a, nominal - 0.10 * a, nominal - 0.15 * a};
  double hi[3] = {nominal + 0.05 * a, nominal + 0.10 * a, nominal + 0.15 * a};
  s.thr[kLnc] = lo[0];
  s.thr[kLc] = lo[1];
  s.thr[kLnr] = lo[2];
  s.thr[kUnc] = hi[0];
  s.thr[kUc] = hi[1];
  s.thr[kUnr] = hi[2];
  return s;
}

// A sensor without thresholds that never gets a fault reading.
SensorPlan Plain(std::string name, Kind kind, uint8_t type, uint8_t entity, double nominal,
                 double spread) {
  SensorPlan s{std::move(name), kind, type, entity, nominal, spread};
  s.allowFaults = false;
  return s;
}

// Channel letters by index; both DIMM groups keep the index below 16, the first set reaching at
// most 15 and the second at most 11.
const char* const kDimmChannels = "ABCDEFGHIJKLMNOP";

// Which of the two naming sets a BMC uses, and its vendor.
struct Vendor {
  uint32_t manufacturer;
  uint16_t product;
  uint8_t oui[3];
  // Selects which of the two plan builders Generate calls.
  bool supermicroNames;
};

// VendorOf picks this one seven times in ten; Generate uses its product number as the board id as
// well.
const Vendor kSupermicro = {10876, 0x0728, {0x3c, 0xec, 0xef}, true};
const Vendor kOthers[] = {
    {674, 0x0100, {0xd0, 0x94, 0x66}, false},    // Dell
    {11, 0x2000, {0x94, 0x40, 0xc9}, false},     // Hewlett Packard Enterprise
    {19046, 0x0464, {0x08, 0x94, 0xef}, false},  // Lenovo
};

// Counts drawn in Generate that the plan builders multiply out into core sensors.
struct Layout {
  int cpus, fans, psus;
  bool fanPairs;
};

// The core sensors every board has, then groups that a larger board has
// more of, in the order they are added until the count is reached.
void SupermicroPlans(
    const Layout& l, std::vector<SensorPlan>& core, std::vector<DiscretePlan>& discrete,
    std::vector<std::function<bool(int, std::vector<SensorPlan>&, std::vector<DiscretePlan>&)>>&
        more,
    Rng& r) {
  // Core of the first naming set: four temperatures per CPU, board temperatures, fans, three
  // sensors and a status per power supply, then six voltage rails and chassis intrusion.
  for (int c = 1; c <= l.cpus; ++c) {
    std::string n = "CPU" + std::to_string(c);
    core.push_back(Temp(n + "_Temp", kProcessor, r.Range(38, 62), 85));
    core.push_back(Temp(n + "_DTS", kProcessor, r.Range(50, 70), 90));
    core.push_back(Temp(n + "_VR_Temp", kSystemBoard, r.Range(35, 50), 95));
    core.push_back(Temp(n + "_DIMM_T", kMemoryDevice, r.Range(30, 42), 80));
  }
  core.push_back(Temp("PCH_Temp", kSystemBoard, r.Range(45, 58), 90));
  core.push_back(Temp("Inlet_Temp", kAirInlet, r.Range(19, 27), 40));
  core.push_back(Temp("Outlet_Temp", kSystemBoard, r.Range(30, 45), 75));
  core.push_back(Temp("HDD_Temp", kDriveBay, r.Range(28, 38), 55));
  for (int f = 1; f <= l.fans; ++f) {
    std::string n = "FAN" + std::to_string(f) + "_Speed_";
    // The rear fan of a pair is planned 300 rpm below the front one.
    double rpm = r.Range(40, 110) * 100;
    core.push_back(Fan(n + "F", rpm));
    if (l.fanPairs) core.push_back(Fan(n + "R", rpm - 300));
  }
  for (int p = 1; p <= l.psus; ++p) {
    std::string n = "PSU" + std::to_string(p);
    SensorPlan vin = Volt(n + "_VIN", r.Range(208, 236), kPowerSupply);
    // Mains input has no non-recoverable thresholds; fixed windows replace the 5/10/15 per cent
    // ones from Volt.
    vin.thr[kLnr] = vin.thr[kUnr] = kNone;
    vin.thr[kLc] = 170;
    vin.thr[kLnc] = 180;
    vin.thr[kUnc] = 256;
    vin.thr[kUc] = 264;
    core.push_back(vin);
    SensorPlan iin{n + "_IIN", Kind::kAmps, 0x03, kPowerSupply, r.Range(8, 25) / 10.0, 0.2};
    iin.thr[kUnc] = 9;
    iin.thr[kUc] = 10;
    core.push_back(iin);
    SensorPlan pin{n + "_PIN", Kind::kWatts, 0x0b, kPowerSupply, r.Range(90, 320) * 1.0, 8};
    pin.thr[kUnc] = 800;
    pin.thr[kUc] = 900;
    core.push_back(pin);
    // The supported offsets include bit 3, the state Generate may assert for a missing input. The
    // record is compact half the time.
    discrete.push_back({n + "_Status", 0x08, kPowerSupply, 0x000b, 0x0001, r.Chance(0.5)});
  }
  for (auto [name, v] : {std::pair{"P12V", 12.0},
                         {"P5V", 5.0},
                         {"P3V3", 3.3},
                         {"P5VSB", 5.0},
                         {"P3V3SB", 3.3},
                         {"VBAT", 3.0}})
    core.push_back(Volt(name, v));
  discrete.push_back({"Chassis_Intru", 0x05, kChassis, 0x0001, 0x0000, false});

  int cpus = l.cpus;
  // Each group is called with i = 0, 1, 2, ... and adds one step's sensors, or returns false when
  // it has no more. Groups hold a reference to r, so they are valid only while Generate's Rng
  // lives. Here i / 8 picks the CPU, and the channel letter moves on by 8 for the second CPU of a
  // pair. Example: i = 9 gives CPU 2 and letter index 9, so P2_DIMMJ1 and P2_DIMMJ2.
  more.push_back([cpus, &r](int i, std::vector<SensorPlan>& s, std::vector<DiscretePlan>&) {
    if (i >= cpus * 8) return false;
    int cpu = i / 8 + 1;
    for (int slot = 1; slot <= 2; ++slot) {
      std::string n = std::string("P") + std::to_string(cpu) + "_DIMM" +
                      kDimmChannels[(i % 8) + (cpu - 1) % 2 * 8] + std::to_string(slot);
      s.push_back(Temp(n, kMemoryDevice, r.Range(29, 44), 80));
    }
    return true;
  });
  // Each step adds one drive temperature and one compact status sensor, for up to 24 drives.
  more.push_back([&r](int i, std::vector<SensorPlan>& s, std::vector<DiscretePlan>& d) {
    if (i >= 24) return false;
    std::string n = "HDD" + std::to_string(i + 1);
    s.push_back(Temp(n + "_Temp", kDriveBay, r.Range(27, 40), 55));
    d.push_back({n + "_Status", 0x0d, kDriveBay, 0x0003, 0x0001, true});
    return true;
  });
  // Each extra rail is a group of its own with a single step: i > 0 ends it.
  for (auto rail :
       {std::pair{"P1V8_PCH", 1.8}, {"PVNN_PCH", 1.0}, {"P1V05_PCH", 1.05}, {"P-12V", -12.0}})
    more.push_back([rail](int i, std::vector<SensorPlan>& s, std::vector<DiscretePlan>&) {
      if (i > 0) return false;
      s.push_back(Volt(rail.first, rail.second));
      return true;
    });
  // Three voltage rails per CPU, with no random draw.
  more.push_back([cpus](int i, std::vector<SensorPlan>& s, std::vector<DiscretePlan>&) {
    if (i >= cpus) return false;
    std::string c = std::to_string(i + 1);
    s.push_back(Volt("VCPU" + c, 1.8));
    s.push_back(Volt("VDIMM" + c + "_AB", 1.2));
    s.push_back(Volt("VDIMM" + c + "_CD", 1.2));
    return true;
  });
  more.push_back([&r](int i, std::vector<SensorPlan>& s, std::vector<DiscretePlan>&) {
    if (i >= 24) return false;
    s.push_back(Temp("NVME" + std::to_string(i + 1) + "_Temp", kDriveBay, r.Range(30, 45), 70));
    return true;
  });
  // Up to 32 cores per CPU, numbered from 0 within each CPU.
  more.push_back([cpus, &r](int i, std::vector<SensorPlan>& s, std::vector<DiscretePlan>&) {
    if (i >= cpus * 32) return false;
    std::string n = "CPU" + std::to_string(i / 32 + 1) + "_CORE" + std::to_string(i % 32);
    s.push_back(Temp(n, kProcessor, r.Range(38, 66), 90));
    return true;
  });
  more.push_back([&r](int i, std::vector<SensorPlan>& s, std::vector<DiscretePlan>&) {
    if (i >= 8) return false;
    std::string g = "GPU" + std::to_string(i + 1);
    s.push_back(Temp(g + "_Temp", kAddInCard, r.Range(35, 70), 87));
    s.push_back(Temp(g + "_MEM_Temp", kAddInCard, r.Range(35, 65), 90));
    return true;
  });
  // The last and largest group, so the biggest boards reach their target here.
  more.push_back([&r](int i, std::vector<SensorPlan>& s, std::vector<DiscretePlan>&) {
    if (i >= 200) return false;
    s.push_back(Temp("PCIE" + std::to_string(i + 1) + "_Temp", kAddInCard, r.Range(30, 55), 85));
    return true;
  });
}

// The second naming set, with spaces in its names. Its groups mirror the first set's, and it adds
// board-level power, airflow and CPU-use sensors to the core.
void VendorPlans(
    const Layout& l, std::vector<SensorPlan>& core, std::vector<DiscretePlan>& discrete,
    std::vector<std::function<bool(int, std::vector<SensorPlan>&, std::vector<DiscretePlan>&)>>&
        more,
    Rng& r) {
  for (int c = 1; c <= l.cpus; ++c)
    core.push_back(Temp("CPU" + std::to_string(c) + " Temp", kProcessor, r.Range(38, 62), 85));
  core.push_back(Temp("Inlet Temp", kAirInlet, r.Range(19, 27), 40));
  core.push_back(Temp("Exhaust Temp", kSystemBoard, r.Range(30, 45), 70));
  // The fan naming style is drawn once and used by every fan on the board.
  bool tach = r.Chance(0.5);
  for (int f = 1; f <= l.fans; ++f) {
    std::string n = std::to_string(f);
    double rpm = r.Range(40, 110) * 100;
    if (tach) {
      core.push_back(Fan("Fan " + n + " Front Tach", rpm));
      if (l.fanPairs) core.push_back(Fan("Fan " + n + " Rear Tach", rpm - 300));
    } else {
      core.push_back(Fan("Fan" + n + "A", rpm));
      if (l.fanPairs) core.push_back(Fan("Fan" + n + "B", rpm - 300));
    }
    // Half the fans also get a duty-cycle sensor without thresholds.
    if (r.Chance(0.5))
      core.push_back(
          Plain("Fan " + n + " DutyCycle", Kind::kPercent, 0x04, kFanDevice, r.Range(25, 60), 3));
  }
  for (int p = 1; p <= l.psus; ++p) {
    std::string n = "PS" + std::to_string(p);
    SensorPlan v = Volt(n + " Voltage", r.Range(208, 236), kPowerSupply);
    v.thr[kLnr] = v.thr[kUnr] = kNone;
    v.thr[kLc] = 170;
    v.thr[kLnc] = 180;
    v.thr[kUnc] = 256;
    v.thr[kUc] = 264;
    core.push_back(v);
    SensorPlan a{n + " Current", Kind::kAmps, 0x03, kPowerSupply, r.Range(8, 25) / 10.0, 0.2};
    a.thr[kUnc] = 9;
    a.thr[kUc] = 10;
    core.push_back(a);
    SensorPlan w{n + " Output", Kind::kWatts, 0x0b, kPowerSupply, r.Range(90, 320) * 1.0, 8};
    w.thr[kUnc] = 800;
    w.thr[kUc] = 900;
    core.push_back(w);
    // Unlike the first set, the power supply status here is never compact.
    discrete.push_back({n + " Status", 0x08, kPowerSupply, 0x000b, 0x0001, false});
  }
  for (auto [name, v] : {std::pair{"12V", 12.0}, {"5V", 5.0}, {"3.3V", 3.3}, {"CMOS Battery", 3.0}})
    core.push_back(Volt(name, v));
  core.push_back(Plain("Pwr Consumption", Kind::kWatts, 0x0b, kSystemBoard, r.Range(150, 600), 10));
  core.push_back(Plain("Airflow", Kind::kCfm, 0x0b, kSystemBoard, r.Range(20, 80), 3));
  core.push_back(Plain("CPU Utilization", Kind::kPercent, 0x0b, kProcessor, r.Range(5, 90), 5));
  discrete.push_back({"Intrusion", 0x05, kChassis, 0x0001, 0x0000, false});
  discrete.push_back({"DIMM ECC", 0x0c, kMemoryDevice, 0x003b, 0x0000, true});

  int cpus = l.cpus;
  // Twelve steps per CPU, two slots per channel, with the letters shifted by 6 for the second CPU.
  // Example: i = 5 gives P1-DIMMC2 Temp, and i = 12 gives P2-DIMMG1 Temp.
  more.push_back([cpus, &r](int i, std::vector<SensorPlan>& s, std::vector<DiscretePlan>&) {
    if (i >= cpus * 12) return false;
    int cpu = i / 12 + 1;
    std::string n = "P" + std::to_string(cpu) + "-DIMM" +
                    kDimmChannels[(i % 12) / 2 + 6 * ((cpu - 1) % 2)] + std::to_string(i % 2 + 1) +
                    " Temp";
    s.push_back(Temp(n, kMemoryDevice, r.Range(29, 44), 80));
    return true;
  });
  more.push_back([&r](int i, std::vector<SensorPlan>& s, std::vector<DiscretePlan>& d) {
    if (i >= 24) return false;
    // Drives are numbered from 0 here, unlike the HDD group of the first set.
    std::string n = "Drive " + std::to_string(i);
    s.push_back(Temp(n + " Temp", kDriveBay, r.Range(27, 40), 55));
    d.push_back({n, 0x0d, kDriveBay, 0x0003, 0x0001, false});
    return true;
  });
  more.push_back([cpus, &r](int i, std::vector<SensorPlan>& s, std::vector<DiscretePlan>&) {
    if (i >= cpus) return false;
    s.push_back(Temp("VR P" + std::to_string(i + 1) + " Temp", kSystemBoard, r.Range(35, 50), 95));
    return true;
  });
  more.push_back([&r](int i, std::vector<SensorPlan>& s, std::vector<DiscretePlan>&) {
    if (i >= 8) return false;
    s.push_back(Temp("NIC" + std::to_string(i + 1) + " Temp", kAddInCard, r.Range(40, 60), 95));
    return true;
  });
  more.push_back([cpus, &r](int i, std::vector<SensorPlan>& s, std::vector<DiscretePlan>&) {
    if (i >= cpus * 32) return false;
    std::string n = "P" + std::to_string(i / 32 + 1) + " Core" + std::to_string(i % 32) + " Temp";
    s.push_back(Temp(n, kProcessor, r.Range(38, 66), 90));
    return true;
  });
  more.push_back([&r](int i, std::vector<SensorPlan>& s, std::vector<DiscretePlan>&) {
    if (i >= 8) return false;
    s.push_back(Temp("GPU" + std::to_string(i + 1) + " Temp", kAddInCard, r.Range(35, 70), 87));
    return true;
  });
  more.push_back([&r](int i, std::vector<SensorPlan>& s, std::vector<DiscretePlan>&) {
    if (i >= 200) return false;
    s.push_back(Temp("PCIe " + std::to_string(i + 1) + " Temp", kAddInCard, r.Range(30, 55), 85));
    return true;
  });
}

// Fixed kinds return an entry of their table; computed kinds fill scratch and return it. The
// reference is therefore valid only while the caller's scratch lives; MakeThreshold copies the
// fields at once. The return after the switch is reached only for a value outside the enum.
const Factors& FactorsFor(Rng& r, Kind k, double nominal, Factors& scratch) {
  switch (k) {
    case Kind::kTemp:
      return r.Pick(kTempFactors);
    case Kind::kRpm:
      return r.Pick(kRpmFactors);
    case Kind::kPercent:
      return r.Pick(kPercentFactors);
    case Kind::kAmps:
      return r.Pick(kAmpFactors);
    case Kind::kWatts:
      return r.Pick(kWattFactors);
    case Kind::kCfm:
      // An air flow meter whose record squares its raw value, or takes
      // the square root of 25 times it: non-linear, as few sensors are.
      scratch = r.Chance(0.5) ? Factors{1, 0, 0, 0, kUnsigned, kSquare}
                              : Factors{25, 0, 0, 0, kUnsigned, kSqrt};
      return scratch;
    case Kind::kVolts:
      scratch = VoltFactors(r, nominal);
      return scratch;
  }
  return r.Pick(kTempFactors);
}

// Per cent has no unit code of its own; MakeThreshold sets the percentage flag separately.
uint8_t UnitOf(Kind k) {
  switch (k) {
    case Kind::kTemp:
      return kDegC;
    case Kind::kRpm:
      return kRpm;
    case Kind::kVolts:
      return kVolts;
    case Kind::kAmps:
      return kAmps;
    case Kind::kWatts:
      return kWatts;
    case Kind::kCfm:
      return kCfm;
    case Kind::kPercent:
      return kUnitNone;
  }
  return kUnitNone;
}

// A raw reading inside the band of the wanted status: between the
// threshold that raises it and the next one beyond.
std::optional<uint8_t> RawInBand(const Sensor& s, bool upper, int level) {
  // level 1 non-critical, 2 critical, 3 non-recoverable
  int t[3] = {upper ? kUnc : kLnc, upper ? kUc : kLc, upper ? kUnr : kLnr};
  // Level 1 to 3 indexes t. There is no band when the threshold that starts it is not readable.
  if (!(s.readable & (1 << t[level - 1]))) return std::nullopt;
  uint8_t from = s.thresholds[t[level - 1]];
  // The band ends at the next threshold, or at the end of the format.
  int span = 3;
  // The band is measured in decoded values up to the next threshold beyond; a span below 2 leaves
  // no raw value strictly inside it.
  if (level < 3 && (s.readable & (1 << t[level]))) {
    span = std::abs(RawValue(s, s.thresholds[t[level]]) - RawValue(s, from));
    if (span < 2) return std::nullopt;
  }
  // The step is at most half the band and at most 3, so the reading stays short of the next
  // threshold. Example: unc at raw 80 and uc at 86 give a span of 6 and a step of 3, so raw 83.
  // Without a next threshold the span of 3 gives a step of 1.
  int step = std::min(span / 2, 3);
  uint8_t raw = AddRaw(s, from, upper ? step : -step);
  // Rejects a step that clamping cut short at the end of the format, such as a threshold at raw
  // 254 moved up by 3.
  if (RawValue(s, raw) != RawValue(s, from) + (upper ? step : -step)) return std::nullopt;
  return raw;
}

// Draws in a fixed order: the factors, the spread, the fault, then the drift, its period and its
// phase.
Sensor MakeThreshold(Rng& r, const SensorPlan& sp, bool drift) {
  Sensor s;
  s.name = sp.name;
  s.threshold = true;
  s.sensorType = sp.sensorType;
  s.entityId = sp.entity;
  Factors scratch{};
  const Factors& f = FactorsFor(r, sp.kind, sp.nominal, scratch);
  s.m = f.m;
  s.b = f.b;
  s.bExp = f.bExp;
  s.rExp = f.rExp;
  s.format = f.format;
  s.linearization = f.linearization;
  s.baseUnit = UnitOf(sp.kind);
  s.percentage = sp.kind == Kind::kPercent;
  for (int t = 0; t < 6; ++t) {
    if (std::isnan(sp.thr[t])) continue;
    s.readable |= static_cast<uint8_t>(1 << t);
    // Each threshold plan is converted through this sensor's own factors, and its readable bit is
    // set only when the value is not NaN.
    s.thresholds[t] = ToRaw(s, sp.thr[t]);
  }
  // r.Unit() * 2 - 1 maps the draw to -1 to 1, so the value lies within nominal ± spread.
  double value = sp.nominal + (sp.spread > 0 ? (r.Unit() * 2 - 1) * sp.spread : 0);
  s.raw = ToRaw(s, value);
  // Most sensors read well; a few sit beyond a threshold or have no
  // reading, as on a real fleet.
  double u = r.Unit();
  // 1 % of faulting sensors have no reading and 2 % sit in a band beyond a threshold. Of the 2 %,
  // u below 0.013 is non-recoverable, below 0.02 critical, and the rest non-critical.
  if (sp.allowFaults && u < 0.01) {
    s.noReading = true;
  } else if (sp.allowFaults && u < 0.03) {
    // 0x38 covers the unc, uc and unr bits, so a sensor with any upper threshold faults upward.
    // When no band exists the nominal raw value stays.
    bool upper = (s.readable & 0x38) != 0;
    int level = u < 0.013 ? 3 : u < 0.02 ? 2 : 1;
    if (auto raw = RawInBand(s, upper, level)) s.raw = *raw;
  }
  // Tries d from the drawn value down to 1 and keeps the first d for which every raw value within
  // ±d decodes without clamping and keeps the same comparison bits; otherwise drift stays 0.
  // Period and phase are drawn either way, so later draws do not depend on the outcome.
  if (drift && !s.noReading) {
    // As much drift as keeps the status what it is.
    uint8_t bits = ComparisonBits(s, s.raw);
    for (int d = r.Range(0, 2); d > 0; --d) {
      bool same = true;
      for (int k = -d; k <= d; ++k) {
        uint8_t moved = AddRaw(s, s.raw, k);
        same = same && RawValue(s, moved) == RawValue(s, s.raw) + k &&
               ComparisonBits(s, moved) == bits;
      }
      if (same) {
        s.drift = static_cast<uint8_t>(d);
        break;
      }
    }
    s.driftPeriod = static_cast<uint16_t>(r.Range(600, 3600));
    s.driftPhase = static_cast<uint16_t>(r.Range(0, s.driftPeriod - 1));
  }
  return s;
}

// Host-order address to its four bytes, most significant first: 0x7F010001 gives 127.1.0.1.
Bytes Ip(uint32_t a) {
  return {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
          static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
}

void MakeLan(Model& m, const Vendor& v, uint32_t index, uint32_t address, Rng& r) {
  Bytes mac = {v.oui[0],
               v.oui[1],
               v.oui[2],
               static_cast<uint8_t>(index >> 16),
               static_cast<uint8_t>(index >> 8),
               static_cast<uint8_t>(index)};
  Bytes gw = Ip((address & 0xffffff00) | 0xfe);
  Bytes gwMac = {v.oui[0], v.oui[1], v.oui[2], 0x00, 0x00, 0xfe};
  bool dhcp = r.Chance(0.3);
  auto& p = m.lan.params;
  p = {
      {0, {0x00}},                          // set complete
      {1, {0x14}},                          // MD5, password
      {2, {0x14, 0x14, 0x14, 0x14, 0x00}},  // enabled per privilege level
      {3, Ip(address)},
      {4, {static_cast<uint8_t>(dhcp ? 0x02 : 0x01)}},
      {5, mac},
      {6, {255, 0, 0, 0}},
      {7, {0x40, 0x40, 0x10}},  // TTL, flags, precedence and type of service
      {10, {0x02}},             // ARP responses on, gratuitous ARP off
      {11, {0x04}},             // gratuitous ARP interval 2 s
      {12, gw},
      {13, gwMac},
      {14, {0, 0, 0, 0}},
      {15, {0, 0, 0, 0, 0, 0}},
      {16, {'p', 'u', 'b', 'l', 'i', 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {20, {0x00, 0x00}},
      {21, {0x00}},
      {22, {0x02}},                                                  // two cipher suites
      {23, {0x00, 0x03, 0x11}},                                      // 3 and 17
      {24, {0x00, 0x44, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},  // both up to ADMINISTRATOR
  };
}

// The entry count is empty 8 % of the time, 1 to 20 60 %, 21 to 150 25 %, 151 to 400 5 %, and a
// full log 2 %. Only a full log is flagged as overflowed.
void MakeSel(Model& m, const GenOptions& o, Rng& r) {
  m.selCapacity = static_cast<uint16_t>(r.Pick({512, 1024, 1024, 2048}));
  double u = r.Unit();
  int count;
  if (u < 0.08)
    count = 0;
  else if (u < 0.68)
    count = r.Range(1, 20);
  else if (u < 0.93)
    count = r.Range(21, 150);
  else if (u < 0.98)
    count = r.Range(151, 400);
  else
    count = m.selCapacity;
  m.selOverflow = count == m.selCapacity;
  if (count == 0) return;

  std::vector<const Sensor*> thresholds, discrete;
  for (const Sensor& s : m.sensors) (s.threshold ? thresholds : discrete).push_back(&s);
  // Entries end a minute before the start, spaced minutes to hours apart.
  std::vector<uint32_t> gaps(static_cast<size_t>(count));
  uint32_t span = 0;
  // All gaps are drawn first so that the last entry lands 60 s before the epoch. Example: gaps of
  // 100 and 200 start at epoch - 360 and give entries at epoch - 260 and epoch - 60.
  for (auto& g : gaps) span += g = static_cast<uint32_t>(r.Range(30, 4 * 3600));
  uint32_t t = o.epoch - 60 - span;
  for (int i = 0; i < count; ++i) {
    t += gaps[static_cast<size_t>(i)];
    SelEntry e;
    e.id = static_cast<uint16_t>(i + 1);
    e.time = t;
    double k = r.Unit();
    // When the log has entries, the first one is always the log-cleared event.
    if (i == 0) {
      // The log was cleared: Event Logging Disabled, "Log area reset/cleared".
      e.sensorType = 0x10;
      e.sensorNumber = 0x7f;
      e.eventDirType = 0x6f;
      e.data[0] = 0x02;
    } else if (k < 0.7 && !thresholds.empty()) {
      const Sensor& s = *thresholds[r.Next() % thresholds.size()];
      int t2 = -1;
      for (int tries = 0; tries < 6 && t2 < 0; ++tries) {
        int c = r.Range(0, 5);
        if (s.readable & (1 << c)) t2 = c;
      }
      if (t2 < 0) t2 = s.readable & 0x38 ? kUnc : kLnc;
      // The same offsets as the assertion event bits written into the SDR records.
      static constexpr int kOffset[6] = {0x00, 0x02, 0x04, 0x07, 0x09, 0x0b};
      e.sensorType = s.sensorType;
      e.sensorNumber = s.number;
      e.generator[1] = s.lun;  // the generator's LUN: the owner's, which holds the sensor
      e.eventDirType = static_cast<uint8_t>(0x01 | (r.Chance(0.4) ? 0x80 : 0));
      e.data[0] = static_cast<uint8_t>(0x50 | kOffset[t2]);
      uint8_t th = s.thresholds[t2];
      // The trigger reading is one raw step past the threshold: below it for a lower threshold,
      // above it for an upper one. This is byte arithmetic, not decoded.
      e.data[1] = static_cast<uint8_t>(t2 < 3 ? th - 1 : th + 1);
      e.data[2] = th;
    } else if (!discrete.empty()) {
      const Sensor& s = *discrete[r.Next() % discrete.size()];
      std::vector<int> offsets;
      // The offsets come from supported bits 0 to 14, and one is drawn as the event.
      for (int b = 0; b < 15; ++b)
        if (s.supported & (1 << b)) offsets.push_back(b);
      e.sensorType = s.sensorType;
      e.sensorNumber = s.number;
      e.generator[1] = s.lun;
      e.eventDirType = static_cast<uint8_t>(0x6f | (r.Chance(0.3) ? 0x80 : 0));
      e.data[0] = static_cast<uint8_t>(offsets[r.Next() % offsets.size()]);
    } else {
      // With no sensor of the chosen kind, the entry repeats the log-cleared event.
      e.sensorType = 0x10;
      e.sensorNumber = 0x7f;
      e.eventDirType = 0x6f;
      e.data[0] = 0x02;
    }
    m.sel.push_back(e);
  }
}

// Entity instances 1 to 95, the system-relative ones (bit 7 would make it
// a logical entity); a board with more of one kind counts again from 1.
uint8_t Instance(std::map<uint8_t, uint8_t>& used, uint8_t entity) {
  // Counts per entity from 1 to 95, then starts again: the 95th gets 95 and the 96th gets 1.
  uint8_t& n = used[entity];
  n = static_cast<uint8_t>(n % 95 + 1);
  return n;
}

const Vendor& VendorOf(uint64_t seed, uint32_t index) {
  // A stream of its own, so that the list of BMCs can name each one's
  // vendor without building its personality.
  Rng r(Mix(seed) ^ Mix(0x7e4d0000ULL + index));
  return r.Chance(0.7) ? kSupermicro : r.Pick(kOthers);
}

}  // namespace

// The default login of the BMC's vendor; it depends only on the vendor stream, so no model is
// built.
std::string VendorUser(uint64_t seed, uint32_t index) {
  switch (VendorOf(seed, index).manufacturer) {
    case 674:
      return "root";
    case 11:
      return "Administrator";
    case 19046:
      return "USERID";
    default:
      return "ADMIN";
  }
}

// Each draw comes from r in this order. Sensor numbers must be assigned before MakeSel, which
// copies them into events.
Model Generate(const GenOptions& o, uint32_t index, uint32_t address) {
  Rng r(Mix(o.seed) ^ Mix(0x5eed0000ULL + index));
  Model m;
  const Vendor& v = VendorOf(o.seed, index);
  m.manufacturer = v.manufacturer;
  m.product = v.product;
  m.deviceId = 0x20;
  m.deviceRev = 0x81;
  m.fwMajor = static_cast<uint8_t>(r.Range(1, 5));
  int minor = r.Range(0, 99);
  // BCD: minor 42 becomes 0x42.
  m.fwMinor = static_cast<uint8_t>((minor / 10) << 4 | minor % 10);
  m.support = 0x9f;
  if (r.Chance(0.5)) m.aux = std::array<uint8_t, 4>{0, 0, 0, 0};
  for (auto& b : m.guid) b = static_cast<uint8_t>(r.Next());
  char host[32];
  // Index 0 is named node-00001: five digits, zero-padded.
  snprintf(host, sizeof host, "node-%05u", index + 1);
  m.systemName = host;
  if (v.manufacturer == kSupermicro.manufacturer) m.boardId = v.product;
  MakeLan(m, v, index, address, r);

  // 20 to 500 sensors, most boards near the low end.
  double u = r.Unit();
  // Six in ten boards want 20 to 80 sensors, three in ten 81 to 200, and one in ten 201 to 500.
  int target = u < 0.6 ? r.Range(20, 80) : u < 0.9 ? r.Range(81, 200) : r.Range(201, 500);
  Layout l;
  // One CPU 20 % of the time, otherwise two 90 % of the time (72 % overall), else four.
  l.cpus = r.Chance(0.2) ? 1 : r.Chance(0.9) ? 2 : 4;
  l.fans = r.Range(2, 8);
  l.psus = r.Chance(0.8) ? 2 : r.Range(1, 4);
  l.fanPairs = r.Chance(0.6);

  std::vector<SensorPlan> plans;
  std::vector<DiscretePlan> discrete;
  std::vector<std::function<bool(int, std::vector<SensorPlan>&, std::vector<DiscretePlan>&)>> more;
  if (v.supermicroNames)
    SupermicroPlans(l, plans, discrete, more, r);
  else
    VendorPlans(l, plans, discrete, more, r);
  // A small board leaves out the last core sensors; a large one adds groups.
  auto total = [&] { return static_cast<int>(plans.size() + discrete.size()); };
  // Groups run in order, each from i = 0 until it returns false or the total reaches the target. A
  // step can add several sensors and overshoot. Trimming then drops planned threshold sensors from
  // the end, never discrete ones, so the total can stay above a small target.
  for (auto& group : more) {
    for (int i = 0; total() < target && group(i, plans, discrete); ++i) {
    }
  }
  while (total() > target && !plans.empty()) plans.pop_back();

  uint8_t number = 1, lun = 0;
  // Numbers run from 1 to 254 on each LUN, then go from LUN 0 to 1 to 3; 0xFF is never used.
  auto next = [&](Sensor& s) {
    s.number = number;
    s.lun = lun;
    if (++number == 0xff) {
      number = 1;
      lun = lun == 0 ? 1 : 3;  // LUN 2 is reserved for BMC-to-SMS messages
    }
  };
  std::map<uint8_t, uint8_t> instances;
  // Threshold sensors come first and discrete ones after, in SDR order; entity instances count
  // across both.
  for (const SensorPlan& sp : plans) {
    Sensor s = MakeThreshold(r, sp, o.drift);
    s.entityInstance = Instance(instances, s.entityId);
    next(s);
    m.sensors.push_back(std::move(s));
  }
  for (const DiscretePlan& d : discrete) {
    Sensor s;
    s.name = d.name;
    s.threshold = false;
    s.compact = d.compact;
    s.sensorType = d.sensorType;
    s.entityId = d.entity;
    s.entityInstance = Instance(instances, s.entityId);
    s.supported = d.supported;
    s.states = d.states;
    // A power supply without its input on a few boards.
    if (d.sensorType == 0x08 && r.Chance(0.04)) s.states |= 0x0008;
    next(s);
    m.sensors.push_back(std::move(s));
  }

  // Chassis: mostly on; the restore policy varies; a failing fan or power
  // supply shows in the fault bits.
  bool on = r.Chance(0.95);
  uint8_t policy = static_cast<uint8_t>(r.Pick({0x00, 0x20, 0x20, 0x40}));
  bool fanFault = false, psuFault = false;
  // 0x06 holds the lc and lnr bits, so a fan at or below its lower critical threshold sets the fan
  // fault.
  for (const Sensor& s : m.sensors) {
    if (s.threshold && s.sensorType == 0x04 && (ComparisonBits(s, s.raw) & 0x06)) fanFault = true;
    if (!s.threshold && s.sensorType == 0x08 && (s.states & 0x0008)) psuFault = true;
  }
  m.chassis = {static_cast<uint8_t>((on ? 0x01 : 0x00) | policy | (psuFault ? 0x08 : 0)),
               static_cast<uint8_t>(r.Pick({0x00, 0x00, 0x10, 0x01})),
               static_cast<uint8_t>(0x40 | (fanFault ? 0x08 : 0)), 0x00};

  // Off boards draw 5 to 15 W. The minimum is kept at least 1, and the average stays within 15 W
  // below the reading. Drift is 0 when drift is off or the board is off.
  m.power = static_cast<uint16_t>(on ? r.Range(90, 600) : r.Range(5, 15));
  m.powerMin = static_cast<uint16_t>(std::max(1, m.power - r.Range(20, 80)));
  m.powerMax = static_cast<uint16_t>(m.power + r.Range(20, 200));
  m.powerAvg = static_cast<uint16_t>(m.power - r.Range(0, 15));
  m.powerDrift = o.drift && on ? static_cast<uint16_t>(r.Range(0, 15)) : 0;
  m.powerPeriodMs = static_cast<uint32_t>(r.Pick({1000, 5000, 10000, 60000}));
  m.powerActive = r.Chance(0.97);
  // Fixed for a seed, not moved by the start time: FreeIPMI keeps an SDR
  // cache per host and calls it out of date when these times change.
  m.sdrAddTime = 1704067200 - static_cast<uint32_t>(r.Range(86400, 86400 * 365));
  // Comes last because events copy the sensors' numbers, LUNs and thresholds.
  MakeSel(m, o, r);
  return m;
}

}  // namespace swarm
