/*
 * Builds IPMI request messages and decodes the data of their responses into the bmc structures the
 * engine reports. Each decoder first passes the completion code through CheckCompletion, then
 * checks a minimum data length, then reads fixed offsets of the data that follows the completion
 * code. It writes to *out only after all its checks have passed. CompletionText turns a non-zero
 * code into the text that the errors carry.
 */
#include "rmcp/commands.h"

#include <fmt/format.h>

namespace rmcp {
namespace {

Request Make(uint8_t netFn, uint8_t cmd, Bytes data = {}) {
  Request r;
  r.netFn = netFn;
  r.cmd = cmd;
  r.data = std::move(data);
  return r;
}

util::Error Short(const char* what, size_t got, size_t want) {
  return util::Error::New(
      fmt::format("{}: answer of {} data bytes, want at least {}", what, got, want));
}

}  // namespace

// Codes 0xc0 to 0xd6 are named from the table, so 0xc1 gives "completion code 0xc1 (invalid
// command)". 0xff has its own text, and any other code, such as 0x80, is printed in hex alone.
std::string CompletionText(uint8_t cc) {
  // IPMI v2.0 table 5-2, the generic completion codes.
  static const char* const kTexts[] = {
      "node busy",
      "invalid command",
      "command invalid for given LUN",
      "timeout while processing command",
      "out of space",
      "reservation canceled or invalid",
      "request data truncated",
      "request data length invalid",
      "request data field length limit exceeded",
      "parameter out of range",
      "cannot return number of requested data bytes",
      "requested sensor, data, or record not present",
      "invalid data field in request",
      "command illegal for specified sensor or record type",
      "command response could not be provided",
      "cannot execute duplicated request",
      "SDR repository in update mode",
      "device in firmware update mode",
      "BMC initialization in progress",
      "destination unavailable",
      "insufficient privilege level",
      "command not supported in present state",
      "sub-function disabled or unavailable",
  };
  if (cc >= 0xc0 && cc - 0xc0 < static_cast<int>(std::size(kTexts)))
    return fmt::format("completion code 0x{:02x} ({})", cc, kTexts[cc - 0xc0]);
  if (cc == 0xff) return "completion code 0xff (unspecified error)";
  return fmt::format("completion code 0x{:02x}", cc);
}

util::Error CheckCompletion(const char* what, const Response& r) {
  if (r.completionCode == 0) return {};
  return util::Error::New(fmt::format("{}: {}", what, CompletionText(r.completionCode)));
}

Request GetChannelAuthCaps(Privilege p) {
  // 0x8e: the IPMI v2.0 extended data (bit 7) of this channel (0x0e).
  return Make(kNetFnApp, 0x38, {0x8e, static_cast<uint8_t>(p)});
}

// Bit 7 of data[1] marks the extended layout. Only with it set are the IPMI 2.0 bit (data[3] bit
// 1) and the Kg bit (data[2] bit 5) read; otherwise both come out false.
util::Error DecodeChannelAuthCaps(const Response& r, AuthCaps* out) {
  const char* what = "Get Channel Authentication Capabilities";
  if (util::Error err = CheckCompletion(what, r)) return err;
  if (r.data.size() < 8) return Short(what, r.data.size(), 8);
  // Without bit 7 of byte 2 the BMC answered in the IPMI 1.5 layout only.
  out->ipmi20 = (r.data[1] & 0x80) != 0 && (r.data[3] & 0x02) != 0;
  out->kgSet = (r.data[1] & 0x80) != 0 && (r.data[2] & 0x20) != 0;
  return {};
}

// Only the low 6 bits of index are sent.
Request GetChannelCipherSuites(uint8_t index) {
  // Channel 0x0e (this one), payload type IPMI, list by cipher suite (bit 7).
  return Make(kNetFnApp, 0x54, {0x0e, 0x00, static_cast<uint8_t>(0x80 | (index & 0x3f))});
}

// The first data byte is the channel number. The rest, at most 16 bytes, are the records that
// CipherSuiteIDs reads.
util::Error DecodeChannelCipherSuites(const Response& r, Bytes* records) {
  const char* what = "Get Channel Cipher Suites";
  if (util::Error err = CheckCompletion(what, r)) return err;
  if (r.data.empty()) return Short(what, 0, 1);
  if (r.data.size() > 17) return util::Error::New(fmt::format("{}: oversized answer", what));
  records->assign(r.data.begin() + 1, r.data.end());
  return {};
}

// Walks the record bytes: 0xc0 starts a standard record whose next byte is the suite ID, 0xc1
// starts a 5-byte OEM record that is skipped, and any other byte is stepped over. For c0 03 01 41
// 81 the result is {3}; a 0xc0 as the last byte yields nothing.
std::vector<uint8_t> CipherSuiteIDs(ByteView rec) {
  std::vector<uint8_t> ids;
  size_t i = 0;
  while (i < rec.size()) {
    if (rec[i] == 0xc0 && i + 1 < rec.size()) {
      ids.push_back(rec[i + 1]);
      i += 2;
    } else if (rec[i] == 0xc1) {
      i += 5;  // OEM suite: its number and the OEM's enterprise number
    } else {
      ++i;  // an algorithm byte of the record before
    }
  }
  return ids;
}

Request SetSessionPrivilege(Privilege p) {
  return Make(kNetFnApp, 0x3b, {static_cast<uint8_t>(p)});
}

Request CloseSession(uint32_t bmcSessionID) {
  Bytes data;
  PutLE32(data, bmcSessionID);
  return Make(kNetFnApp, 0x3c, std::move(data));
}

Request GetDeviceID() { return Make(kNetFnApp, 0x01); }

// Looks the pair up in a fixed table. Otherwise the product ID is printed in upper-case hex of at
// least two digits, so product 0x1b gives "Unknown (0x1B)".
std::string ProductName(uint32_t manufacturer, uint16_t product) {
  struct Known {
    uint32_t manufacturer;
    uint16_t product;
    const char* name;
  };
  static const Known kKnown[] = {
      {10876, 0x0728, "X10DRI/T"},  // Super Micro Computer Inc.
  };
  for (const Known& k : kKnown)
    if (k.manufacturer == manufacturer && k.product == product) return k.name;
  return fmt::format("Unknown (0x{:02X})", product);
}

// Reads data[1] through data[10]; data[0] and data[5] are not used.
util::Error DecodeDeviceID(const Response& r, bmc::DeviceID* out) {
  const char* what = "Get Device ID";
  if (util::Error err = CheckCompletion(what, r)) return err;
  const Bytes& d = r.data;
  if (d.size() < 11) return Short(what, d.size(), 11);
  bmc::DeviceID id;
  id.providesDeviceSDRs = (d[1] & 0x80) != 0;
  // Bit 7 of the major revision says an update or initialisation is
  // under way; the minor revision is two BCD digits, printed as hex.
  id.deviceAvailable = (d[2] & 0x80) == 0;
  // With data[2] = 0x03 and data[3] = 0x24, the firmware revision is "3.24".
  id.firmwareRevision = fmt::format("{}.{:02x}", d[2] & 0x7f, d[3]);
  // The low nibble is the major version and the high nibble the minor one, so 0x51 gives "1.5" and
  // 0x02 gives "2.0".
  id.ipmiVersion = fmt::format("{:x}.{:x}", d[4] & 0x0f, d[4] >> 4);
  // Three little-endian bytes masked to 20 bits, so the top nibble of data[8] is dropped.
  uint32_t maker = (d[6] | (d[7] << 8) | (d[8] << 16)) & 0x0fffff;
  id.manufacturerID = maker;
  id.productID = LE16(&d[9]);
  id.productName = ProductName(maker, id.productID);
  *out = std::move(id);
  return {};
}

Request GetChannelInfo(uint8_t channel) { return Make(kNetFnApp, 0x42, {channel}); }

util::Error DecodeChannelMedium(const Response& r, uint8_t* medium) {
  const char* what = "Get Channel Info";
  if (util::Error err = CheckCompletion(what, r)) return err;
  if (r.data.size() < 3) return Short(what, r.data.size(), 3);
  *medium = r.data[1] & 0x7f;
  return {};
}

// Masking the channel to bits 3:0 keeps bit 7 of that byte clear; the last two request bytes are
// zero.
Request GetLANParameter(uint8_t channel, uint8_t parameter) {
  return Make(kNetFnTransport, 0x02, {static_cast<uint8_t>(channel & 0x0f), parameter, 0, 0});
}

util::Error DecodeLANParameter(uint8_t parameter, const Response& r, bmc::LANConfig* out) {
  const std::string what = fmt::format("Get LAN Configuration Parameter {}", parameter);
  // Completion code 0x80 counts as success and leaves *out unchanged, so an unsupported parameter
  // does not fail the caller.
  if (r.completionCode == 0x80) return {};  // parameter not supported
  if (util::Error err = CheckCompletion(what.c_str(), r)) return err;
  const Bytes& d = r.data;  // the parameter revision, then its data
  switch (parameter) {
    case kLANSetInProgress: {
      if (d.size() < 2) return Short(what.c_str(), d.size(), 2);
      static const char* const kStates[] = {"Set Complete", "Set In Progress", "Commit Write",
                                            "Reserved"};
      // Bits 1:0 of data[1] index the four state names, so 0x01 gives "Set In Progress".
      out->setInProgress = kStates[d[1] & 3];
      return {};
    }
    case kLANIPAddress:
    case kLANDefaultGateway: {
      if (d.size() < 5) return Short(what.c_str(), d.size(), 5);
      std::string ip = fmt::format("{}.{}.{}.{}", d[1], d[2], d[3], d[4]);
      (parameter == kLANIPAddress ? out->ipAddress : out->defaultGateway) = std::move(ip);
      return {};
    }
    default:
      return util::Error::New(what + ": not read by this engine");
  }
}

Request GetChassisStatus() { return Make(kNetFnChassis, 0x01); }

util::Error DecodeChassisStatus(const Response& r, bmc::ChassisStatus* out) {
  const char* what = "Get Chassis Status";
  if (util::Error err = CheckCompletion(what, r)) return err;
  const Bytes& d = r.data;
  // The power bits come from data[0] and the fault and lockout bits from data[2]; data[1] is not
  // read.
  if (d.size() < 3) return Short(what, d.size(), 3);
  bmc::ChassisStatus s;
  s.powerOn = d[0] & 0x01;
  s.powerOverload = d[0] & 0x02;
  s.powerInterlock = d[0] & 0x04;
  s.mainPowerFault = d[0] & 0x08;
  s.powerControlFault = d[0] & 0x10;
  s.intrusion = d[2] & 0x01;
  s.frontPanelLockout = d[2] & 0x02;
  s.driveFault = d[2] & 0x04;
  s.coolingFault = d[2] & 0x08;
  *out = s;
  return {};
}

Request GetPowerReading() {
  // Group 0xdc, mode 1 (system power statistics), no mode attributes.
  return Make(kNetFnGroupExt, 0x02, {0xdc, 0x01, 0x00, 0x00});
}

util::Error DecodePowerReading(const Response& r, bmc::PowerReading* out) {
  const char* what = "DCMI Get Power Reading";
  if (util::Error err = CheckCompletion(what, r)) return err;
  const Bytes& d = r.data;
  // 18 bytes are needed to reach the state byte at data[17]. The four readings are 16-bit
  // little-endian values at data[1], data[3], data[5] and data[7], and data[9] to data[16] are not
  // read.
  if (d.size() < 18) return Short(what, d.size(), 18);
  if (d[0] != 0xdc)
    return util::Error::New(fmt::format("{}: group extension 0x{:02x}, want 0xdc", what, d[0]));
  bmc::PowerReading p;
  p.current = LE16(&d[1]);
  p.minimum = LE16(&d[3]);
  p.maximum = LE16(&d[5]);
  p.average = LE16(&d[7]);
  p.active = (d[17] & 0x40) != 0;
  *out = std::move(p);
  return {};
}

}  // namespace rmcp
