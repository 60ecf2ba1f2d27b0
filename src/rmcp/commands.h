// The IPMI and DCMI commands the engine sends, as requests and decoders of
// their responses into the collectors' records: pure functions, written
// from the IPMI v2.0 and DCMI v1.5 standards. The texts and number
// forms are the ones ipmitool prints for the same bytes, so that a record
// reads the same whichever backend filled it.
#ifndef CORVANE_RMCP_COMMANDS_H_
#define CORVANE_RMCP_COMMANDS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "bmc/records.h"
#include "rmcp/codec.h"
#include "rmcp/requester.h"
#include "util/error.h"

namespace rmcp {

inline constexpr uint8_t kNetFnChassis = 0x00;
inline constexpr uint8_t kNetFnApp = 0x06;
inline constexpr uint8_t kNetFnTransport = 0x0c;
inline constexpr uint8_t kNetFnGroupExt = 0x2c;

// The meaning of a generic completion code ("insufficient privilege level"),
// or "completion code 0x80" for a command-specific one.
std::string CompletionText(uint8_t cc);
// `what`: completion code 0xd4 (insufficient privilege level); no error for
// code 0.
util::Error CheckCompletion(const char* what, const Response& r);

// Get Channel Authentication Capabilities (App 0x38) for the channel the
// request arrives on, asking for the IPMI v2.0 data.
Request GetChannelAuthCaps(Privilege p);
struct AuthCaps {
  bool ipmi20 = false;  // the channel takes RMCP+ sessions
  bool kgSet = false;   // the BMC key is not the default of zeros
};
util::Error DecodeChannelAuthCaps(const Response& r, AuthCaps* out);

// Get Channel Cipher Suites (App 0x54) of the current channel for IPMI
// payloads, listed by suite: one 16-byte piece of the record list per index.
Request GetChannelCipherSuites(uint8_t index);
// The record bytes of one answer (none after the last piece). Error for a
// completion code other than 0.
util::Error DecodeChannelCipherSuites(const Response& r, Bytes* records);
// The suite numbers of the joined records, in order; OEM records are skipped.
std::vector<uint8_t> CipherSuiteIDs(ByteView records);

// Set Session Privilege Level (App 0x3b) and Close Session (App 0x3c).
Request SetSessionPrivilege(Privilege p);
Request CloseSession(uint32_t bmcSessionID);

// Get Device ID (App 0x01).
Request GetDeviceID();
util::Error DecodeDeviceID(const Response& r, bmc::DeviceID* out);
// The product name ipmitool prints for a maker and product number;
// "Unknown (0x1A2B)" (at least two upper-case hex digits) for a product this
// table does not hold. The table is small: only the products we have met.
std::string ProductName(uint32_t manufacturer, uint16_t product);

// Get Channel Info (App 0x42); the channel's medium type (0x04 is 802.3
// LAN, the channel "lan print" reports on).
Request GetChannelInfo(uint8_t channel);
util::Error DecodeChannelMedium(const Response& r, uint8_t* medium);
inline constexpr uint8_t kMedium8023LAN = 0x04;

// Get LAN Configuration Parameters (Transport 0x02) of set 0, block 0.
inline constexpr uint8_t kLANSetInProgress = 0;
inline constexpr uint8_t kLANIPAddress = 3;
inline constexpr uint8_t kLANDefaultGateway = 12;
Request GetLANParameter(uint8_t channel, uint8_t parameter);
// Fills the field of `parameter` in *out. A parameter the BMC does not
// support (completion code 0x80) leaves its field absent and is no error.
util::Error DecodeLANParameter(uint8_t parameter, const Response& r, bmc::LANConfig* out);

// Get Chassis Status (Chassis 0x01).
Request GetChassisStatus();
util::Error DecodeChassisStatus(const Response& r, bmc::ChassisStatus* out);

// DCMI Get Power Reading (group extension 0xdc, command 0x02), system power
// statistics.
Request GetPowerReading();
util::Error DecodePowerReading(const Response& r, bmc::PowerReading* out);

}  // namespace rmcp

#endif  // CORVANE_RMCP_COMMANDS_H_
