// "sdr elist full" output, line by line, into the sensor caches and vectors.
#include "fuzz_util.h"
#include "metrics/sensor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Quiet();
  metrics::SensorMetrics m = metrics::NewSensorMetric();
  metrics::SensorCache fan, temp, psu;
  for (const std::string& line : fuzz::SplitAt(fuzz::Text(data, size), '\n')) {
    metrics::SensorCollector::processSensor(m, line, fan, temp, psu);
  }
  return 0;
}
