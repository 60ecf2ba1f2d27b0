/*
 * Answers the backend's questions by sending IPMI requests over the owned session and decoding the
 * responses into the bmc records, naming the command in any transport error. The sensor and
 * event-log walks are handed to the SensorReader and EventLogReader members over that same
 * session, and GetDeviceID passes the decoded manufacturer ID to the event reader. The LAN channel
 * is searched for once and kept in an atomic. The engine's counters become Prometheus counter
 * families driven by one table, so the descriptions and the samples list the same families in the
 * same order.
 */
#include "rmcp/native.h"

#include <array>

#include "rmcp/commands.h"

namespace rmcp {
namespace {

// Channel numbers 1 to 11 are the implementation-specific ones (IPMI v2.0
// table 6-1); 0 is IPMB and 14, 15 are special.
constexpr int kLastChannel = 11;

// One counter family: its metric name, its help text, and a pointer to the Counters member whose
// value it reports.
struct CounterFamily {
  const char* name;
  const char* help;
  uint64_t Counters::*field;
};

// Both CounterDescs and CollectCounters walk this table, so an entry added here appears in both;
// the declared size must equal the number of entries.
constexpr std::array<CounterFamily, 5> kFamilies = {{
    {"corvane_ipmi_sessions_opened_total", "RMCP+ sessions opened with the BMC.",
     &Counters::sessionsOpened},
    {"corvane_ipmi_requests_total",
     "IPMI requests sent to the BMC, those that open a session included; a retransmission is "
     "no new request.",
     &Counters::requests},
    {"corvane_ipmi_retransmissions_total", "IPMI requests sent again for want of an answer.",
     &Counters::retransmissions},
    {"corvane_ipmi_timeouts_total", "IPMI requests the BMC did not answer in time.",
     &Counters::timeouts},
    {"corvane_ipmi_dropped_packets_total",
     "Datagrams from the BMC dropped unread: malformed, of another session, failing the "
     "integrity check, replayed, or no answer to the request in flight.",
     &Counters::droppedPackets},
}};

}  // namespace

// Sensors come only from full records, with no bridging, and each list is bounded by maxSensors.
NativeBackend::NativeBackend(std::unique_ptr<Session> session, size_t maxSensors)
    : session_(std::move(session)),
      sensors_({.fullOnly = true, .bridging = false, .maxSensors = maxSensors}) {}

// Only a transport failure (no response, or no session) is wrapped, for example as "Get Device ID:
// ..."; a non-zero completion code arrives in out and is left for the decoder to judge.
util::Error NativeBackend::Ask(const util::Context& ctx, const char* what, const Request& req,
                               Response* out) {
  if (util::Error err = session_->Do(ctx, req, out)) return err.Wrap(std::string(what) + ": ");
  return {};
}

util::Error NativeBackend::GetDeviceID(const util::Context& ctx, bmc::DeviceID* out) {
  Response r;
  if (util::Error err = Ask(ctx, "Get Device ID", rmcp::GetDeviceID(), &r)) return err;
  // A decode error returns here, so the event reader is given only a manufacturer ID that decoded.
  if (util::Error err = DecodeDeviceID(r, out)) return err;
  // The event texts depend on the maker: the event log need not ask.
  events_.SetManufacturerID(out->manufacturerID);
  return {};
}

util::Error NativeBackend::GetLANConfig(const util::Context& ctx, bmc::LANConfig* out) {
  // Relaxed ordering is enough because no other data is published with the channel number; two
  // first calls running at once may both search, and each then stores the channel it found.
  int channel = lanChannel_.load(std::memory_order_relaxed);
  // The loop runs only while no channel is known and stops at the first LAN channel: if channel 1
  // is serial and channel 2 is 802.3 LAN, two requests go out and 2 is kept. A transport error
  // ends the search with nothing cached.
  for (int ch = 1; channel < 0 && ch <= kLastChannel; ++ch) {
    Response r;
    if (util::Error err =
            Ask(ctx, "Get Channel Info", GetChannelInfo(static_cast<uint8_t>(ch)), &r))
      return err;
    uint8_t medium = 0;
    // A channel that does not exist answers with a completion code.
    if (DecodeChannelMedium(r, &medium).ok() && medium == kMedium8023LAN) channel = ch;
  }
  // Nothing is stored on failure, so the next call searches again.
  if (channel < 0) return util::Error::New("the BMC has no 802.3 LAN channel");
  lanChannel_.store(channel, std::memory_order_relaxed);

  bmc::LANConfig lan;
  // The three parameters fill a local record; out is assigned only after all three decoded, so a
  // failure leaves it unchanged.
  for (uint8_t p : {kLANSetInProgress, kLANIPAddress, kLANDefaultGateway}) {
    Response r;
    if (util::Error err = Ask(ctx, "Get LAN Configuration Parameters",
                              GetLANParameter(static_cast<uint8_t>(channel), p), &r))
      return err;
    if (util::Error err = DecodeLANParameter(p, r, &lan)) return err;
  }
  *out = std::move(lan);
  return {};
}

util::Error NativeBackend::GetChassisStatus(const util::Context& ctx, bmc::ChassisStatus* out) {
  Response r;
  if (util::Error err = Ask(ctx, "Get Chassis Status", rmcp::GetChassisStatus(), &r)) return err;
  return DecodeChassisStatus(r, out);
}

util::Error NativeBackend::GetPowerReading(const util::Context& ctx, bmc::PowerReading* out) {
  Response r;
  if (util::Error err = Ask(ctx, "DCMI Get Power Reading", rmcp::GetPowerReading(), &r)) return err;
  return DecodePowerReading(r, out);
}

util::Error NativeBackend::GetSensors(const util::Context& ctx, bmc::SensorList* out) {
  return sensors_.GetSensors(ctx, *session_, out);
}

util::Error NativeBackend::GetAllSensors(const util::Context& ctx, bmc::SensorList* out) {
  return sensors_.GetSensors(ctx, *session_, out, /*compactToo=*/true);
}

util::Error NativeBackend::GetSELInfo(const util::Context& ctx, bmc::SELInfo* out) {
  return events_.GetSELInfo(ctx, *session_, out);
}

util::Error NativeBackend::GetSELEntries(const util::Context& ctx,
                                         std::vector<bmc::SELEntry>* out) {
  return events_.GetSELEntries(ctx, *session_, out);
}

// On error out is left as it was.
util::Error NewNativeBackend(SessionOptions opts, std::unique_ptr<NativeBackend>* out,
                             size_t maxSensors) {
  std::unique_ptr<Session> s;
  if (util::Error err = Session::New(std::move(opts), &s)) return err;
  *out = std::make_unique<NativeBackend>(std::move(s), maxSensors);
  return {};
}

// One description per family, with no labels, in table order.
std::vector<prom::Desc> CounterDescs() {
  std::vector<prom::Desc> out;
  for (const CounterFamily& f : kFamilies)
    out.push_back({f.name, f.help, prom::MetricType::Counter, {}});
  return out;
}

// Each family carries a single unlabeled sample.
void CollectCounters(const Counters& c, prom::Sink& sink) {
  for (const CounterFamily& f : kFamilies) {
    prom::MetricFamily fam;
    fam.name = f.name;
    fam.help = f.help;
    fam.type = prom::MetricType::Counter;
    prometheus::ClientMetric m;
    // Reads the member through the table's pointer; the conversion to double is exact up to 2^53.
    m.counter.value = static_cast<double>(c.*f.field);
    fam.metric.push_back(std::move(m));
    sink.push_back(std::move(fam));
  }
}

}  // namespace rmcp
