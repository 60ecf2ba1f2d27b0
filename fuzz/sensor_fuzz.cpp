// "sdr elist full" output, line by line, into the sensor caches and vectors.
#include "fuzz_util.h"
#include "ipmi/parse.h"
#include "metrics/sensor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Quiet();
  metrics::SensorMetrics m = metrics::NewSensorMetric();
  metrics::SensorCache fan, temp, psu;
  for (const bmc::Sensor& s : ipmi::ParseSDRElist(fuzz::Text(data, size)).sensors)
    metrics::SensorCollector::processSensor(m, s, fan, temp, psu);
  return 0;
}
