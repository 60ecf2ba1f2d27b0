// A BMC made of captured bytes: what a real (or simulated) BMC answered to
// Get SDR, Get Sensor Reading, Get SEL Entry and the rest, written down as
// text and served again through the Requester seam. The tests, the parity
// check against ipmitool, the fuzz target and the benchmark read the walks
// over it. Not part of the exporter.
//
// The text, one answer a line ('#' starts a comment; bytes in hexadecimal,
// blanks between bytes optional):
//   device  <data>                          Get Device ID
//   sdr     <record>                        one whole SDR record, in order
//   reading <addr> <lun> <num> <cc> [data]  Get Sensor Reading
//   factors <addr> <lun> <num> <cc> [data]  Get Sensor Reading Factors
//   selinfo <data>                          Get SEL Info
//   sel     <entry>                         one 16-byte SEL entry, in order
// <data> is what follows the completion code.
#ifndef CORVANE_RMCP_SDR_CAPTURE_H_
#define CORVANE_RMCP_SDR_CAPTURE_H_

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "rmcp/requester.h"
#include "util/error.h"

namespace rmcp {

struct Capture {
  std::vector<uint8_t> device;
  std::vector<std::vector<uint8_t>> sdr;
  // By responder address, LUN and sensor number.
  using SensorKey = std::tuple<uint8_t, uint8_t, uint8_t>;
  std::map<SensorKey, Response> readings;
  std::map<SensorKey, Response> factors;
  std::vector<uint8_t> selInfo;
  std::vector<std::array<uint8_t, 16>> sel;
};

// Reads the text; an error names the first line that does not read.
util::Error ParseCapture(std::string_view text, Capture* out);

// Serves a capture. The repository's and the log's record IDs are those in
// the records; the repository info and the log info change as the test
// changes the records (see Touch). Knobs let a test make the BMC awkward.
// Not safe for concurrent use.
class CapturedBMC : public Requester {
 public:
  explicit CapturedBMC(Capture c);

  util::Error Do(const util::Context& ctx, const Request& req, Response* out) override;

  Capture& capture() { return c_; }
  // Marks the repository (or the log) as changed: its addition time moves.
  void TouchSDR() { ++sdrAddition_; }
  // Appends a log entry with the next record ID and moves the addition time.
  void AddSEL(std::array<uint8_t, 16> entry);
  // Empties the log and moves its erase time.
  void ClearSEL();

  // Get SDR answers 0xCA for more bytes than this at once.
  size_t maxChunk = 255;
  // Answers 0xC5 to this many more Get SDR body reads and Get SEL Entry
  // requests under a reservation, as if the repository changed meanwhile.
  int cancelReservations = 0;
  bool selOverflow = false;
  // Consulted first: a value answers the request with that error.
  std::function<std::optional<util::Error>(const Request&)> fail;
  // Every request, in order, while keepLog is set.
  std::vector<Request> log;
  bool keepLog = true;

  // Requests of one command in the log.
  int Count(uint8_t netFn, uint8_t cmd) const;

 private:
  Response SDRInfo() const;
  Response GetSDR(const Request& req);
  Response SELInfo() const;
  Response GetSELEntry(const Request& req);
  bool ReservationOK(uint16_t id);

  Capture c_;
  uint32_t sdrAddition_ = 0x5f000000;
  uint32_t selAddition_ = 0x5f000000;
  uint32_t selErase_ = 0;
  uint16_t reservation_ = 0;
};

}  // namespace rmcp

#endif  // CORVANE_RMCP_SDR_CAPTURE_H_
