// Measures the native sensor and event-log walks per target: the own CPU of
// a steady 500-sensor refresh (the repository kept; one reading per sensor
// decoded and converted), of the first refresh (the repository read and
// decoded as well), the requests each costs, and the memory a target holds:
// the kept repository and a full event log. The BMC answers from memory
// (captured bytes of the simulated BMC, repeated with new numbers), so the
// figures are the walks' own work, not the network's. Prints "key value"
// lines; asserts nothing.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rmcp/sdr_capture.h"
#include "rmcp/sel_reader.h"
#include "rmcp/sensor.h"
#include "rmcp/sensor_reader.h"
#include "util/io.h"

namespace {

using Clock = std::chrono::steady_clock;

rmcp::Capture Load(const char* name) {
  std::string text;
  if (util::Error err =
          util::ReadFile(std::string(CORVANE_TESTDATA) + "/rmcp/" + name + ".txt", &text)) {
    std::fprintf(stderr, "native_sensors_bench: %s\n", err.Text().c_str());
    std::exit(1);
  }
  rmcp::Capture c;
  if (util::Error err = rmcp::ParseCapture(text, &c)) {
    std::fprintf(stderr, "native_sensors_bench: %s: %s\n", name, err.Text().c_str());
    std::exit(1);
  }
  return c;
}

// `n` sensor records taken in turn from the captures of the three sensor
// sets, each with a number (and LUN) of its own and the reading its
// original answered.
rmcp::Capture Sensors(int n) {
  std::vector<std::pair<std::vector<uint8_t>, rmcp::Response>> pool;
  for (const char* set : {"sim_default", "sim_vendor", "sim_odd"}) {
    rmcp::Capture c = Load(set);
    for (const auto& rec : c.sdr) {
      if (rec.size() < 8 || (rec[3] != 1 && rec[3] != 2)) continue;
      auto it = c.readings.find({0x20, static_cast<uint8_t>(rec[6] & 3), rec[7]});
      if (it != c.readings.end()) pool.emplace_back(rec, it->second);
    }
  }
  rmcp::Capture out;
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> rec = pool[i % pool.size()].first;
    const uint8_t lun = static_cast<uint8_t>(i / 256), number = static_cast<uint8_t>(i % 256);
    rec[0] = static_cast<uint8_t>(i + 1);
    rec[1] = static_cast<uint8_t>((i + 1) >> 8);
    rec[6] = static_cast<uint8_t>((rec[6] & ~3) | lun);
    rec[7] = number;
    out.sdr.push_back(rec);
    out.readings[{0x20, lun, number}] = pool[i % pool.size()].second;
  }
  return out;
}

template <typename F>
void Time(const char* key, int runs, F f) {
  std::vector<double> us;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("%s_us_median %.1f\n%s_us_p99 %.1f\n", key, us[us.size() / 2], key,
              us[us.size() * 99 / 100]);
}

size_t HeapInUse() { return mallinfo2().uordblks; }

}  // namespace

int main(int argc, char** argv) {
  const int sensors = argc > 1 ? std::atoi(argv[1]) : 500;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 500;
  const util::Context ctx = util::Context::Background();
  rmcp::CapturedBMC bmc(Sensors(sensors));

  // Memory a target holds: the reader with its repository kept (the
  // captured BMC's own log of requests left out).
  bmc.keepLog = false;
  size_t before = HeapInUse();
  auto* held = new rmcp::SensorReader();
  {
    bmc::SensorList list;
    if (util::Error err = held->GetSensors(ctx, bmc, &list)) {
      std::fprintf(stderr, "native_sensors_bench: %s\n", err.Text().c_str());
      return 1;
    }
    std::printf("sensors %zu\n", list.sensors.size());
  }
  std::printf("repository_heap_bytes %zu\nrepository_counted_bytes %zu\n", HeapInUse() - before,
              held->MemoryBytes());

  bmc.keepLog = true;
  bmc.log.clear();
  bmc::SensorList list;
  held->GetSensors(ctx, bmc, &list);
  std::printf("steady_requests %zu\n", bmc.log.size());
  Time("steady_refresh", runs, [&] {
    bmc.log.clear();
    held->GetSensors(ctx, bmc, &list);
  });
  // The refresh's own work without the captured BMC's look-ups: decoding
  // and converting each answer.
  std::vector<std::pair<const rmcp::SensorRecord*, std::vector<uint8_t>>> answers;
  {
    rmcp::SDRRepository repo;
    repo.Refresh(ctx, bmc);
    static rmcp::SDRRepository kept;
    kept = repo;
    for (const auto& rec : kept.sensors())
      answers.emplace_back(&rec, bmc.capture().readings[{0x20, rec.ownerLUN, rec.number}].data);
  }
  Time("decode_convert", runs, [&] {
    bmc::SensorList l;
    l.sensors.reserve(answers.size());
    for (const auto& [rec, data] : answers)
      l.sensors.push_back(rmcp::MakeSensor(*rec, rmcp::DecodeSensorReading(data)));
  });
  Time("first_refresh", std::max(1, runs / 10), [&] {
    rmcp::SensorReader fresh;
    bmc.log.clear();
    fresh.GetSensors(ctx, bmc, &list);
  });
  std::printf("first_requests %zu\n", bmc.log.size());
  delete held;

  // A full event log held: 4096 entries.
  rmcp::Capture log = Load("sim_default");
  log.selInfo.clear();
  rmcp::CapturedBMC selBMC(std::move(log));
  for (size_t i = selBMC.capture().sel.size(); i < rmcp::kMaxSELEntries; ++i)
    selBMC.AddSEL(selBMC.capture().sel[i % 9]);
  selBMC.keepLog = false;
  before = HeapInUse();
  auto* reader = new rmcp::EventLogReader();
  {
    std::vector<bmc::SELEntry> entries;
    reader->GetSELEntries(ctx, selBMC, &entries);
    std::printf("sel_entries %zu\n", entries.size());
  }
  std::printf("sel_heap_bytes %zu\nsel_counted_bytes %zu\n", HeapInUse() - before,
              reader->MemoryBytes());
  std::vector<bmc::SELEntry> entries;
  selBMC.keepLog = true;
  selBMC.log.clear();
  reader->GetSELEntries(ctx, selBMC, &entries);
  std::printf("sel_unchanged_requests %zu\n", selBMC.log.size());
  Time("sel_unchanged_refresh", std::max(1, runs / 10),
       [&] { reader->GetSELEntries(ctx, selBMC, &entries); });
  delete reader;
  return 0;
}
