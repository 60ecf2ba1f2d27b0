/*
 * Reads fan speeds and states, CPU and component temperatures and power-supply readings out of the
 * BMC's sensor list. A refresh (Run, then Scrape) lists sensors without the lock, and then, under
 * mu_, classifies each full-record sensor by name patterns. Fan speeds, CPU temperatures and PSU
 * readings go into three fresh caches that replace the old ones, while fan states and component
 * temperatures are set straight on their vectors. Collect copies the caches into vectors under the
 * same lock and, when the ipmi_* families are on and not stale, appends those built from the same
 * refresh. Run stamps lastUpdate_ after every attempt, so failures are also retried only once a
 * lifetime has passed.
 */
#include "metrics/sensor.h"

#include <re2/re2.h>

#include <chrono>
#include <cmath>
#include <utility>

#include "logger/logger.h"
#include "metrics/failure.h"
#include "util/regex.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace metrics {
namespace {

// Searched unanchored (the tests classify "PSU1_FAN4_Speed_F" as fan 4) and case-sensitively;
// processSensor tries them in the order fan, psu, cpu, component, with location only naming where
// a component sits.
struct SensorPatterns {
  RE2 fan{R"(FAN(\d+)_Speed_([FR]))"};
  RE2 psu{R"(PSU(\d+)_([A-Z]+))"};
  RE2 cpu{R"(CPU(\d+)_(Temp|DTS|VR_Temp|DIMM_T))"};
  RE2 component{R"(([A-Z]+)_(Temp|MAX_TEMP|Thermal))"};
  RE2 location{R"((Inlet|Outlet|Front|Rear|PSU|HDD))"};
};

// Built on first use, so that nothing runs during static initialization;
// CompileSensorPatterns lets start-up pay the cost before any collector exists.
const SensorPatterns& SensorPatternSet() {
  // A function-local static is initialized once even with concurrent first callers; the heap
  // object is never deleted, so no destructor runs at exit.
  static const SensorPatterns* p = [] {
    auto* q = new SensorPatterns();
    for (const RE2* re : {&q->fan, &q->psu, &q->cpu, &q->component, &q->location})
      util::MustCompile(*re);
    return q;
  }();
  return *p;
}

// ASCII letters, digits and "_" only, so the same set as RE2's \w; an empty name or status is no
// word.
bool IsWord(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool word =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!word) return false;
  }
  return true;
}

// Plain case-sensitive substring tests: "272 Watts" counts, "272 watts" does not.
bool NamesPSUUnit(std::string_view text) {
  return util::Contains(text, "Volts") || util::Contains(text, "Amps") ||
         util::Contains(text, "Watts");
}

// Key("1", "front") gives "1|front"; SetFromCache splits at the first '|', which is the separator
// because every label value built in processSensor is digits or lowercase letters and "_".
std::string Key(std::string_view a, std::string_view b) {
  std::string k(a);
  k.push_back('|');
  k.append(b);
  return k;
}

// Only sets series and never removes any, so a sensor that leaves the list keeps its last value on
// the page.
void SetFromCache(prom::GaugeVec& vec, const SensorCache& cache) {
  for (const auto& [key, value] : cache) {
    size_t bar = key.find('|');
    vec.WithLabelValues({key.substr(0, bar), key.substr(bar + 1)}).Set(value);
  }
}

// Only these three words are renamed; every other component word, such as "bmc", "psu" or "cpu",
// passes through lowercase.
std::string ComponentLabel(std::string word) {
  if (word == "hdd") return "hard_drive";
  if (word == "pch") return "platform_controller_hub";
  if (word == "nvme") return "nvme_ssd";
  return word;
}

}  // namespace

void CompileSensorPatterns() { SensorPatternSet(); }

std::optional<SensorReading> ReadingOf(const bmc::Sensor& s) {
  // signbit also rejects -0.0, so "-5 degrees C" and any negative reading yield nothing.
  if (!s.value || std::signbit(*s.value) || s.unit.empty()) return std::nullopt;
  if (!IsWord(s.name) || !IsWord(s.status)) return std::nullopt;
  // What follows the number must be text: the designed sensor line never
  // read one whose rest held bytes that are not UTF-8.
  if (!util::ValidUTF8(s.unit)) return std::nullopt;
  SensorReading r{s.name, s.status, *s.value, NamesPSUUnit(s.unit)};
  for (const std::string& state : s.states) {
    // One state text that is not valid UTF-8 rejects the whole sensor, not just that state.
    if (!util::ValidUTF8(state)) return std::nullopt;
    r.psuUnit = r.psuUnit || NamesPSUUnit(state);
  }
  return r;
}

SensorMetrics NewSensorMetric() {
  return SensorMetrics{
      {"fan_speed_rpm", "Fan speed in revolutions per minute (RPM).", {"fan", "location"}},
      {"fan_speed_ratio", "Fan speed ratio.", {"fan", "location"}},
      {"fan_speed_state", "Fan status (0=Normal, 1=Warning, 2=Critical).", {"fan", "location"}},
      {"cpu_temperature_celsius", "CPU temperature in degrees Celsius.", {"cpu", "sensor_type"}},
      {"psu_voltage_volts", "PSU voltage in volts.", {"psu", "type"}},
      {"psu_current_amperes", "PSU current in amperes", {"psu", "type"}},
      {"psu_power_watts", "PSU power in watts", {"psu", "type"}},
      {"component_temperature_celsius",
       "Component temperature in degrees Celsius",
       {"component", "type"}},
  };
}

SensorCollector::SensorCollector(const Env& env)
    : backend_(env.backend),
      clock_(env.clock),
      log_(env.log),
      sensor_(NewSensorMetric()),
      cacheTTL_(env.cacheTTL),
      maxSensors_(env.maxSensors) {
  // Compiles the patterns here so that the first refresh does not pay for it.
  CompileSensorPatterns();
  // A limit of 0 or less leaves the vectors' own default in place.
  if (env.maxSeries > 0) {
    for (prom::GaugeVec* v :
         {&sensor_.fanSpeed, &sensor_.fanSpeedRatio, &sensor_.fanSpeedState, &sensor_.cpuTemp,
          &sensor_.psuVoltage, &sensor_.psuCurrent, &sensor_.psuPower, &sensor_.componentTemp})
      v->SetMaxSeries(env.maxSeries);
  }
}

std::unique_ptr<Collector> NewSensorCollector(const Env& env) {
  return std::make_unique<SensorCollector>(env);
}

SensorCachedData SensorCollector::CachedDataForTesting() {
  std::lock_guard<std::mutex> lock(mu_);
  return cachedData_;
}

void SensorCollector::Describe(prom::DescSink& sink) {
  // Reads the atomic sdrOn_ without the lock; after a change in SetExtraMetrics, descriptions and
  // collections switch at once.
  prom::DescribeAll(sensor_.List(), sink);
  if (sdrOn_) {
    for (prom::Desc& d : SDRDescs()) sink.push_back(std::move(d));
  }
}

void SensorCollector::Collect(prom::Sink& sink) {
  std::lock_guard<std::mutex> lock(mu_);
  // Holds mu_ from the cache copy through handing over, so a refresh's swap and direct sets never
  // show half done.
  updateMetricsFromCache();
  prom::CollectAll(sensor_.List(), sink);
  if (!sdrOn_ || !sdrUpdate_) return;
  // Stale readings leave the page, so that graphs show a gap and absence
  // rules fire, rather than a line frozen at the last value.
  if (sdrStaleAfter_ && util::SubSat(clock_.Now(), *sdrUpdate_) > *sdrStaleAfter_) return;
  sink.insert(sink.end(), sdr_.families.begin(), sdr_.families.end());
}

void SensorCollector::SetExtraMetrics(const config::ExtraMetrics& em) {
  std::lock_guard<std::mutex> lock(mu_);
  sdrOn_ = em.Sensors;
  // Cleared on every call, so Status off means families are never withheld as stale.
  sdrStaleAfter_.reset();
  if (em.Status) {
    util::Duration limit = em.SensorsStaleAfter;
    if (limit <= util::Duration::zero()) {
      // Three lifetimes, saturating: a lifetime near the 64-bit limit means never.
      constexpr auto kMax = util::Duration::max();
      // Example: a 30 s lifetime gives 90 s; above max/3 the product would overflow, so the limit
      // becomes the maximum.
      limit = cacheTTL_ > kMax / 3 ? kMax : 3 * cacheTTL_;
    }
    sdrStaleAfter_ = limit;
  }
  if (!em.Sensors) {
    // Turning the families off drops them and their time, so turning them back on shows nothing
    // until the next successful refresh.
    sdr_ = SDRFamilies();
    sdrUpdate_.reset();
  }
}

void SensorCollector::updateMetricsFromCache() {
  SetFromCache(sensor_.fanSpeed, cachedData_.fanMetrics);
  SetFromCache(sensor_.cpuTemp, cachedData_.tempMetrics);
  SetFromCache(sensor_.psuPower, cachedData_.psuMetrics);
}

util::Error SensorCollector::Scrape(const util::Context& ctx) {
  // The ipmi_* families read the compact records' sensors too (one more
  // listing for ipmitool); the designed vectors keep to the full records'.
  const bool all = sdrOn_;
  bmc::SensorList list;
  // On a failed listing nothing under mu_ changes: caches, families and their time stay from the
  // last success.
  if (util::Error err = all ? backend_.GetAllSensors(ctx, &list) : backend_.GetSensors(ctx, &list))
    return err;

  size_t duplicates = 0, overLimit = 0;
  std::string firstDuplicate;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Built empty and swapped in whole, so a sensor missing from this listing drops out of the
    // caches, though its series stay.
    SensorCachedData fresh;
    for (const bmc::Sensor& s : list.sensors)
      if (s.record == bmc::Sensor::Record::kFull)
        processSensor(sensor_, s, fresh.fanMetrics, fresh.tempMetrics, fresh.psuMetrics);
    cachedData_ = std::move(fresh);
    lastUpdate_ = clock_.Now();
    if (sdrOn_) {
      // From the same sensor list, in the same refresh and under the same
      // lock as the caches: the page never mixes two refreshes.
      sdr_ = SDRFamiliesOf(list, maxSensors_);
      sdrUpdate_ = lastUpdate_;
      // Copied out under the lock so the debug lines below are written after it is released.
      duplicates = sdr_.duplicates;
      firstDuplicate = sdr_.firstDuplicate;
      overLimit = sdr_.overLimit;
    }
  }
  // Only with the families on, so that the designed log stays as it is.
  if (duplicates > 0) {
    logger::Debug(
        log_.Text("sdr elist full: sensor lines that repeat an earlier line's id, name and "
                  "entity were left out of the ipmi_* families"),
        {{"count", static_cast<int64_t>(duplicates)}, {"first", firstDuplicate}});
  }
  if (overLimit > 0) {
    logger::Debug(
        log_.Text("sdr elist full: sensor lines past the limit of the ipmi_* families were left "
                  "out"),
        {{"count", static_cast<int64_t>(overLimit)}, {"limit", static_cast<int64_t>(maxSensors_)}});
  }
  return util::Error();
}

void SensorCollector::processSensor(SensorMetrics& sensor, const bmc::Sensor& s, SensorCache& fan,
                                    SensorCache& temp, SensorCache& psu) {
  std::optional<SensorReading> r = ReadingOf(s);
  if (!r) return;
  const SensorPatterns& p = SensorPatternSet();
  std::string_view name = r->name;

  // The first pattern that matches decides and returns, so "PSU1_Temp" (the psu pattern matches
  // "PSU1_T") records nothing, as its unit names no PSU quantity.
  if (auto f = util::FindFirst(p.fan, name)) {
    std::string number(f->Group(1));
    // The group is F or R, so anything but R is front.
    std::string position = f->Group(2) == "R" ? "rear" : "front";
    fan[Key(number, position)] = r->value;
    // "ok" gives 0, "ns" gives 2, anything else gives 1, including "OK", "cr" and "lnc", because
    // the comparison is case-sensitive.
    double state = r->status == "ok" ? 0 : r->status == "ns" ? 2 : 1;
    sensor.fanSpeedState.WithLabelValues({number, position}).Set(state);
    return;
  }
  if (auto m = util::FindFirst(p.psu, name)) {
    // Example: "PSU2_IIN" with "1.20 Amps" gives key "2|iin" = 1.2.
    if (r->psuUnit) psu[Key(m->Group(1), util::ToLowerASCII(m->Group(2)))] = r->value;
    return;
  }
  if (auto c = util::FindFirst(p.cpu, name)) {
    temp[Key(c->Group(1), util::ToLowerASCII(c->Group(2)))] = r->value;
    return;
  }
  // "Inlet_BMC_Temp" matches at "BMC_Temp", since the uppercase run must sit right before "_Temp";
  // "Inlet_Temp" and "GPU0_Temp" match nothing and are dropped.
  auto comp = util::FindFirst(p.component, name);
  if (!comp) return;
  std::string component = ComponentLabel(util::ToLowerASCII(comp->Group(1)));
  std::string location = "unknown";
  // The first of the location words found anywhere in the name, lowercased; "HDD_Temp" thus gets
  // type "hdd".
  if (auto l = util::FindFirst(p.location, name)) location = util::ToLowerASCII(l->Group(1));
  sensor.componentTemp.WithLabelValues({component, location}).Set(r->value);
}

bool SensorCollector::Due() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Strict >: data exactly one lifetime old is not due, so with a 30 s lifetime a refresh at t=30
  // is followed by one at t=90.
  return !lastUpdate_ || clock_.Now() - *lastUpdate_ > cacheTTL_;
}

util::Error SensorCollector::Run(const util::Context& ctx, bool* ran) {
  *ran = Due();
  if (!*ran) return {};
  util::Error err = Scrape(ctx);
  LogFailure(log_, err, "采集失败: ");
  // Also after a failure, so a dead BMC is retried at the normal pace.
  std::lock_guard<std::mutex> lock(mu_);
  // Written after the attempt ends and whatever its result; Scrape's own stamp on success is
  // overwritten with this later time.
  lastUpdate_ = clock_.Now();
  return err;
}

}  // namespace metrics
