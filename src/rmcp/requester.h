// One IPMI request and its response inside an established RMCP+ session:
// the seam between the session engine and the code that walks the SDR
// repository and the event log, so that the walks can be tested against a
// scripted BMC without a network.
#ifndef CORVANE_RMCP_REQUESTER_H_
#define CORVANE_RMCP_REQUESTER_H_

#include <cstdint>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace rmcp {

// The BMC's own slave address.
inline constexpr uint8_t kBMCSlaveAddress = 0x20;

struct Request {
  uint8_t netFn = 0;
  uint8_t cmd = 0;
  std::vector<uint8_t> data;
  uint8_t lun = 0;  // the responder's LUN (a sensor record's owner LUN)
  // The responder's slave address: 0x20 is the BMC itself; another address
  // (a management engine's sensors, say) is reached by bridging through the
  // BMC where the engine supports it.
  uint8_t rsAddr = kBMCSlaveAddress;
};

struct Response {
  uint8_t completionCode = 0;  // 0x00 is success
  std::vector<uint8_t> data;   // the bytes after the completion code
};

// Safe to call from several threads at once; requests to one BMC are sent
// one at a time.
class Requester {
 public:
  virtual ~Requester() = default;

  // Sends the request and waits for its response, bounded by ctx and the
  // session's own time-out and retransmissions. An error means no response
  // came (or the session could not be opened); a response with a completion
  // code other than 0 is no error here: the caller reads the code.
  virtual util::Error Do(const util::Context& ctx, const Request& req, Response* out) = 0;
};

}  // namespace rmcp

#endif  // CORVANE_RMCP_REQUESTER_H_
