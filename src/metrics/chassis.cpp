/*
 * Turns each chassis status record into seven 0/1 gauges, and, when the peer families are on, into
 * the exporter-style families of the same record. Run fetches the record through the backend and
 * updates on success only. Every result is passed to LogFailure, and the error is returned.
 * Collect hands over whatever the last successful run left, so the gauges keep their values across
 * failures.
 */
#include "metrics/chassis.h"

#include "metrics/failure.h"

namespace metrics {

ChassisMetrics::ChassisMetrics()
    : powerStatus("chassis_power_status", "Current power status (1=On, 0=Off)"),
      powerOverload("chassis_power_overload", "Power overload status (1=Overload, 0=Normal)"),
      coolingFault("chassis_cooling_fault", "Cooling system fault status (1=Fault, 0=Normal)"),
      driverFault("chassis_drive_fault", "Drive bay fault status (1=Fault, 0=Normal)"),
      chassisIntrusion("chassis_intrusion_status",
                       "Chassis intrusion detection (1=Breached, 0=Normal)"),
      mainPowerFault("chassis_main_power_fault", "Main power fault status (1=Fault, 0=Normal)"),
      powerCtrlFault("chassis_power_ctrl_fault", "Power control fault status (1=Fault, 0=Normal)") {
}

// Values must follow the order of ChassisMetrics::All. For example, power on plus intrusion gives
// {1,0,0,0,1,0,0}.
ChassisState parseChassisStatus(const bmc::ChassisStatus& s) {
  auto v = [](bool b) { return b ? 1.0 : 0.0; };
  return {v(s.powerOn),   v(s.powerOverload),  v(s.coolingFault),     v(s.driveFault),
          v(s.intrusion), v(s.mainPowerFault), v(s.powerControlFault)};
}

// Backend and log are held by reference, so the Env's objects must outlive the collector.
ChassisCollector::ChassisCollector(const Env& env) : backend_(env.backend), log_(env.log) {}

std::unique_ptr<Collector> NewChassisCollector(const Env& env) {
  return std::make_unique<ChassisCollector>(env);
}

void ChassisCollector::Describe(prom::DescSink& sink) {
  prom::DescribeAll(metrics_.List(), sink);
  peer_.Describe(sink);
}

util::Error ChassisCollector::Run(const util::Context& ctx, bool* ran) {
  *ran = true;
  bmc::ChassisStatus status;
  util::Error err = backend_.GetChassisStatus(ctx, &status);
  if (!err) {
    updateMetrics(parseChassisStatus(status));
    // The peer families are replaced only on success, and only while they are switched on.
    if (peer_.On()) peer_.Replace(ChassisFamilies(status));
  }
  LogFailure(log_, err, "机箱状态采集失败: ");
  return err;
}

void ChassisCollector::Collect(prom::Sink& sink) {
  prom::CollectAll(metrics_.List(), sink);
  peer_.Collect(sink);
}

void ChassisCollector::updateMetrics(const ChassisState& s) {
  auto gauges = metrics_.All();
  // Index i pairs gauge i with value i; both arrays have seven entries in the same order.
  for (size_t i = 0; i < gauges.size(); ++i) gauges[i]->Set(s[i]);
}

}  // namespace metrics
