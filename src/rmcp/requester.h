// One IPMI request and its response inside an established RMCP+ session:
// the seam between the session engine and the code that walks the SDR
// repository and the event log, so that the walks can be tested against a
// scripted BMC without a network.
#ifndef CORVANE_RMCP_REQUESTER_H_
#define CORVANE_RMCP_REQUESTER_H_

#include <cstdint>
#include <span>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace rmcp {

struct Response {
  uint8_t completionCode = 0;  // 0x00 is success
  std::vector<uint8_t> data;   // the bytes after the completion code
};

// Safe to call from several threads at once; requests to one BMC are sent
// one at a time.
class Requester {
 public:
  virtual ~Requester() = default;

  // Sends the request (network function, command, data bytes; LUN 0 to the
  // BMC) and waits for its response, bounded by ctx and the session's own
  // time-out and retransmissions. An error means no response came (or the
  // session could not be opened); a response with a completion code other
  // than 0 is no error here: the caller reads the code.
  virtual util::Error Do(const util::Context& ctx, uint8_t netFn, uint8_t cmd,
                         std::span<const uint8_t> data, Response* out) = 0;
};

}  // namespace rmcp

#endif  // CORVANE_RMCP_REQUESTER_H_
