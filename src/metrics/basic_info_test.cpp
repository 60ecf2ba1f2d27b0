/*
 * Tests the parsing helpers on command text read through ipmi::ParseMCInfo and
 * ipmi::ParseLANPrint, using local wrappers that take text. It also tests the collector inside a
 * CollectorEnv, with a scripted command runner, a fake clock and a log catcher. These cover the
 * order of descriptions, the series after success, partial failure and invalid UTF-8, and which
 * kinds of failure move the error counter and the log.
 */
#include "metrics/basic_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipmi/parse.h"
#include "testing/collector_env.h"
#include "testing/testutil.h"
#include "util/clock.h"
#include "util/utf8.h"

namespace metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using testutil::FamilyNames;
using testutil::FindFamily;
using testutil::LogCatcher;
using testutil::ReadFixture;
using testutil::ScriptedRunner;
using testutil::SeriesValue;
using namespace std::string_literals;

using Info = std::map<std::string, std::string>;

Info Want(std::string manufacturer, std::string product, std::string firmware, std::string version,
          std::string status) {
  // Uses the key names parseIPMIInfo returns, including "product" rather than the label name
  // "model".
  return {{"manufacturer", manufacturer},
          {"product", product},
          {"firmware", firmware},
          {"ipmi_version", version},
          {"service_status", status}};
}

// What "mc info" reads into, through the record.
Info parseIPMIInfo(std::string_view text) {
  // The local overload hides the metrics one inside this namespace, so the call must be qualified.
  return metrics::parseIPMIInfo(ipmi::ParseMCInfo(text));
}
double parseNetworkStatus(std::string_view text) {
  return metrics::parseNetworkStatus(ipmi::ParseLANPrint(text));
}

TEST(DecodeManufacturer, FirstWordIsTheEnterpriseNumber) {
  // Only the first word counts, after leading blanks, and it must match an exact decimal number. A
  // leading zero, a sign, an overflowing value, non-numeric bytes or a blank all give "Unknown".
  const std::pair<const char*, const char*> cases[] = {
      {"674", "Dell Inc."},      {"11", "HPE"},
      {"47196 (0xB85C)", "HPE"}, {"10876", "Supermicro"},
      {"19046", "Lenovo"},       {"  20301\tIBM", "IBM"},
      {"99999", "Unknown"},      {"6740", "Unknown"},
      {" ", "Unknown"},          {"   ", "Unknown"},
      {"\xff\xfe", "Unknown"},   {"010876", "Unknown"},
      {"-674", "Unknown"},       {"99999999999", "Unknown"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(parseIPMIInfo("Manufacturer ID : " + std::string(in) + "\n")["manufacturer"], want)
        << in;
}

TEST(ParseIPMIInfo, Table) {
  const std::string ok = "Device Available : yes\nProvides Device SDRs : yes\n";
  const struct {
    const char* name;
    std::string text;
    Info want;
  } cases[] = {
      {"captured", ReadFixture("ipmitool/mc_info.txt"),
       Want("Supermicro", "X10DRI/T", "3.88", "2.0", "1.0")},
      {"dell, as ipmitool prints it",
       "Firmware Revision         : 2.83\nIPMI Version              : 2.0\n"
       "Manufacturer ID           : 674\nProduct Name              : PowerEdge R740\n" +
           ok,
       Want("Dell Inc.", "PowerEdge R740", "2.83", "2.0", "1.0")},
      {"nothing known", "Device ID : 32\n",
       Want("unknown", "unknown", "unknown", "unknown", "0.0")},
      {"unknown maker code", "Manufacturer ID : 4242\n",
       Want("Unknown", "unknown", "unknown", "unknown", "0.0")},
      {"blank maker code", "Manufacturer ID :    \n",
       Want("Unknown", "unknown", "unknown", "unknown", "0.0")},
      {"blank product and firmware", "Product Name :   \nFirmware Revision : \t\n",
       Want("unknown", "unknown", "unknown", "unknown", "0.0")},
      {"version pattern needs its spelling", "IPMI Ver : 2.0\nIPMIVersion : 1.5\n",
       Want("unknown", "unknown", "unknown", "unknown", "0.0")},
      {"later line wins", "Product Name : A\nProduct Name : B\n",
       Want("unknown", "B", "unknown", "unknown", "0.0")},
      {"available, no SDRs", "Device Available : yes\nProvides Device SDRs : no\n",
       Want("unknown", "unknown", "unknown", "unknown", "0.5")},
      {"unavailable, SDRs", "Device Available : no\nProvides Device SDRs : yes\n",
       Want("unknown", "unknown", "unknown", "unknown", "0.0")},
      {"unavailable, no SDRs", "Device Available : no\nProvides Device SDRs : no\n",
       Want("unknown", "unknown", "unknown", "unknown", "0.5")},
      {"SDR line first", "Provides Device SDRs : no\nDevice Available : YES\n",
       Want("unknown", "unknown", "unknown", "unknown", "1.0")},
      {"crlf", "Product Name : X10\r\nIPMI Version : 2.0\r\n" + ok,
       Want("unknown", "X10", "unknown", "2.0", "1.0")},
      {"invalid utf-8 becomes U+FFFD",
       "Product Name : X10\xff\xfe"
       "DRI\nFirmware Revision : 4.\xc3\nIPMI Version : \x80\n",
       Want("unknown", "X10\uFFFDDRI", "4.\uFFFD", "\uFFFD", "0.0")},
      {"binary garbage", "\0\x01\x02\xff :: \x7f\n: \n\n"s,
       Want("unknown", "unknown", "unknown", "unknown", "0.0")},
      {"empty", "", Want("unknown", "unknown", "unknown", "unknown", "0.0")},
  };
  // Key cases: the SDR line can come before the availability line; a later duplicate line wins; CR
  // is stripped; the version key must be spelled "IPMI Version"; blank values become "unknown";
  // each run of invalid bytes becomes one U+FFFD.
  for (const auto& c : cases) EXPECT_EQ(parseIPMIInfo(c.text), c.want) << c.name;
}

TEST(ParseIPMIInfo, HugeOutputWithoutLineFeeds) {
  // One line of a mebibyte whose key is the text before its first colon, so "Product Name" is part
  // of a value and nothing matches.
  std::string text(1 << 20, 'a');
  text += " : Product Name : X";
  EXPECT_EQ(parseIPMIInfo(text), Want("unknown", "unknown", "unknown", "unknown", "0.0"));
}

TEST(ParseNetworkStatus, Table) {
  const std::string done = "Set in Progress         : Set Complete\n";
  // An "IP Address Source" line is not read as the address. An address after an embedded NUL or a
  // stray byte is not unspecified and scores 1, and no "Set in Progress" line scores 0.
  const std::pair<std::string, double> cases[] = {
      {ReadFixture("ipmitool/lan_print.txt"), 1},
      {"Set in Progress : Set In Progress\nIP Address : 10.1.2.3\n", 0},
      {"IP Address : 10.1.2.3\nDefault Gateway IP : 10.1.2.1\n", 0},
      {done + "IP Address : 0.0.0.0\nDefault Gateway IP : 10.1.2.1\n", 0},
      {done + "IP Address : 10.1.2.3\nDefault Gateway IP : 0.0.0.0\n", 0.5},
      {done + "IP Address : 10.1.2.3\nDefault Gateway IP : 10.1.2.1\n", 1},
      {done + "Default Gateway IP : 10.1.2.1\n", 1},
      {done + "IP Address : ::\n", 0},
      {done + "IP Address : ::1\nDefault Gateway IP : 0.0.0.0\n", 0.5},
      {done + "IP Address : bogus\n", 1},
      {done + "IP Address : 00.0.0.0\n", 1},
      {done + "IP Address : 0.0.0.0\0junk\n"s, 1},
      {done + "IP Address : 0.0.0.0\xff\n", 1},
      {"Set in Progress : Set Complete\xff\nIP Address : 10.1.2.3\n", 0},
      {done + "IP Address Source : DHCP Address\nIP Address : 0.0.0.0\n", 0},
      {"\xff\xfe\0\x01"s, 0},
      {"", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseNetworkStatus(text), want) << text;
}

// The same order as BMCStatusMetric::List.
const std::vector<std::string> kInfoNames = {"bmc_info", "bmc_service_status", "bmc_network_health",
                                             "last_heartbeat_timestamp", "ipmi_errors_total"};

// Gathers each bmc_info series' labels and checks that each value is 1.
std::vector<std::map<std::string, std::string>> InfoSeries(const prom::Sink& sink) {
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& m : FindFamily(sink, "bmc_info")->metric) {
    std::map<std::string, std::string> labels;
    for (const auto& l : m.label) labels[l.name] = l.value;
    EXPECT_EQ(m.gauge.value, 1);
    out.push_back(labels);
  }
  return out;
}

std::map<std::string, std::string> Labels(std::string manufacturer, std::string model,
                                          std::string firmware, std::string version) {
  return {{"manufacturer", manufacturer},
          {"model", model},
          {"firmware", firmware},
          {"ipmi_version", version}};
}

// The peer families are off by default, so exactly the five own descriptions appear.
TEST(BMCInfocollector, DescribesFiveMetricsInOrder) {
  testutil::CollectorEnv env;
  BMCInfocollector c(env.Env());
  prom::DescSink descs;
  c.Describe(descs);
  std::vector<std::string> names;
  for (const auto& d : descs) names.push_back(d.name);
  EXPECT_EQ(names, kInfoNames);
  EXPECT_THAT(descs[0].labels, ElementsAre("manufacturer", "model", "firmware", "ipmi_version"));
  EXPECT_EQ(descs[0].help, "bmc basic information");
  EXPECT_THAT(descs[2].labels, ElementsAre("interface"));
  EXPECT_EQ(descs[4].type, prom::MetricType::Counter);
  EXPECT_EQ(descs[4].help, "ipmi communication error count");
}

TEST(BMCInfocollector, CollectsBothCommandsAndCountsFailures) {
  testutil::CollectorEnv env;
  ScriptedRunner& runner = env.runner;
  util::FakeClock& clock = env.clock;
  LogCatcher log;
  BMCInfocollector c(env.Env());
  auto Collect = [](BMCInfocollector& c) { return testutil::RunAndCollect(c); };

  // Nothing answers yet: only the counter moves, and "lan print" is not tried.
  prom::Sink down = Collect(c);
  EXPECT_EQ(FamilyNames(down), kInfoNames);
  EXPECT_TRUE(FindFamily(down, "bmc_info")->metric.empty());
  EXPECT_TRUE(FindFamily(down, "bmc_network_health")->metric.empty());
  EXPECT_EQ(SeriesValue(down, "bmc_service_status"), 0);
  EXPECT_EQ(SeriesValue(down, "last_heartbeat_timestamp"), 0);
  EXPECT_EQ(SeriesValue(down, "ipmi_errors_total"), 1);
  EXPECT_THAT(runner.Events(), ElementsAre("start mc info", "end mc info"));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              HasSubstr("BMC状态采集失败: 采集BMC信息失败: command failed after 0 retries"));

  runner.Reply("mc info", ReadFixture("ipmitool/mc_info.txt"));
  runner.Reply("lan print", ReadFixture("ipmitool/lan_print.txt"));
  clock.Advance(std::chrono::milliseconds(1500));
  prom::Sink up = Collect(c);
  EXPECT_EQ(FamilyNames(up), kInfoNames);
  EXPECT_THAT(InfoSeries(up), ElementsAre(Labels("Supermicro", "X10DRI/T", "3.88", "2.0")));
  EXPECT_EQ(SeriesValue(up, "bmc_service_status"), 1);
  EXPECT_EQ(SeriesValue(up, "bmc_network_health", {{"interface", "bmc"}}), 1);
  // 1.5 s past the fake clock's start, floored to whole seconds.
  EXPECT_EQ(SeriesValue(up, "last_heartbeat_timestamp"), 1765929601);  // whole seconds
  EXPECT_EQ(SeriesValue(up, "ipmi_errors_total"), 1);
  EXPECT_EQ(log.Lines().size(), 1u);

  // New firmware, then "lan print" fails: the info is taken, the heartbeat
  // and the network health stay, the counter moves.
  std::string mc = ReadFixture("ipmitool/mc_info.txt");
  // Changing the firmware yields a second Info series beside the old one, since earlier label sets
  // stay.
  mc.replace(mc.find("3.88"), 4, "3.89");
  // 31 is the length of "Provides Device SDRs      : yes"; switching it to "no" makes the service
  // status 0.5.
  mc.replace(mc.find("Provides Device SDRs      : yes"), 31, "Provides Device SDRs      : no");
  runner.Reply("mc info", mc);
  runner.Fail("lan print");
  clock.Advance(std::chrono::seconds(10));
  prom::Sink half = Collect(c);
  EXPECT_THAT(InfoSeries(half),
              UnorderedElementsAre(Labels("Supermicro", "X10DRI/T", "3.88", "2.0"),
                                   Labels("Supermicro", "X10DRI/T", "3.89", "2.0")));
  EXPECT_EQ(SeriesValue(half, "bmc_service_status"), 0.5);
  // The failed LAN query leaves the previous network health and heartbeat in place.
  EXPECT_EQ(SeriesValue(half, "bmc_network_health", {{"interface", "bmc"}}), 1);
  EXPECT_EQ(SeriesValue(half, "last_heartbeat_timestamp"), 1765929601);
  EXPECT_EQ(SeriesValue(half, "ipmi_errors_total"), 2);
  lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1],
              HasSubstr("BMC状态采集失败: 采集网络状态失败: command failed after 0 retries"));
}

TEST(BMCInfocollector, LabelValuesFromTheBMCAreValidUTF8) {
  testutil::CollectorEnv env;
  ScriptedRunner& runner = env.runner;
  LogCatcher log;
  runner.Reply("mc info",
               "Firmware Revision : 1.\xff\nIPMI Version : 2\xc3\x28\nProduct Name : R\xe2\x82\n");
  runner.Reply("lan print", "Set in Progress : Set Complete\nIP Address : 10.0.0.2\n");
  BMCInfocollector c(env.Env());
  prom::Sink sink = testutil::RunAndCollect(c);
  // Each invalid sequence becomes U+FFFD, the absent manufacturer gives "unknown", and the run
  // succeeds without logging.
  EXPECT_THAT(InfoSeries(sink), ElementsAre(Labels("unknown", "R\uFFFD", "1.\uFFFD", "2\uFFFD(")));
  for (const auto& m : FindFamily(sink, "bmc_info")->metric)
    for (const auto& l : m.label) EXPECT_TRUE(util::ValidUTF8(l.value)) << l.name;
  EXPECT_TRUE(log.Lines().empty());
}

// The counter and the log are the BMC's health as a watcher reads them: a
// scrape given up by its client, or the exporter out of descriptors, must
// not show up there as a BMC failure.
TEST(BMCInfocollector, FailuresThatAreNotTheBMCsCountNothing) {
  testutil::CollectorEnv env;
  ScriptedRunner& runner = env.runner;
  LogCatcher log;
  BMCInfocollector c(env.Env());
  auto Collect = [](BMCInfocollector& c) { return testutil::RunAndCollect(c); };

  runner.FailWith("mc info",
                  util::Error::New(util::Code::kResourceExhausted,
                                   "command failed after 0 retries: exec: \"ipmitool\": pipe: "
                                   "too many open files\nOutput: "));
  // A resource failure is logged with its own prefix but is not counted.
  EXPECT_EQ(SeriesValue(Collect(c), "ipmi_errors_total"), 0);
  EXPECT_THAT(log.Take(), ElementsAre("exporter out of resources, not a BMC failure: "
                                      "采集BMC信息失败: command failed after 0 retries: exec: "
                                      "\"ipmitool\": pipe: too many open files\nOutput: "));

  runner.FailWith("mc info", util::Error::New(util::Code::kCanceled,
                                              "command failed after 0 retries: signal: killed\n"
                                              "Output: "));
  // A cancelled command is neither counted nor logged.
  EXPECT_EQ(SeriesValue(Collect(c), "ipmi_errors_total"), 0);
  EXPECT_TRUE(log.Take().empty());

  // A plain failure of the command is counted and logged once.
  runner.Fail("mc info");
  EXPECT_EQ(SeriesValue(Collect(c), "ipmi_errors_total"), 1);
  EXPECT_EQ(log.Take().size(), 1u);
}

}  // namespace
}  // namespace metrics
