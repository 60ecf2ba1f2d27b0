#include "ipmi/client.h"

#include <chrono>
#include <memory>

#include "ipmi/subprocess.h"
#include "util/strings.h"

namespace ipmi {
namespace {

constexpr util::Duration kRetryPause = std::chrono::seconds(1);
// Enough for any message ipmitool prints on failure; a runaway output is
// not copied whole into an error that goes into the log.
constexpr size_t kQuoteLimit = 4 << 10;

// The first tick of a ticker comes one period after it is made.
void Pause(util::Clock& clock) { clock.NewTicker(kRetryPause)->Wait(); }

}  // namespace

std::string QuoteOutput(std::string_view output, size_t limit) {
  if (output.size() <= limit) return std::string(output);
  size_t cut = limit;
  // Never end inside a UTF-8 sequence: back up over continuation bytes.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(output[cut]) & 0xC0) == 0x80; ++i)
    --cut;
  std::string out(output.substr(0, cut));
  out += "\n[" + std::to_string(output.size() - cut) + " more bytes left out]";
  return out;
}

Result Client::Execute(const util::Context& ctx, std::string_view command,
                       const std::vector<std::string>& extra) const {
  const std::vector<std::string> words = util::Fields(command);
  util::Error last_err;
  std::string last_output;
  for (int64_t attempt = 0; attempt <= Retries; ++attempt) {
    util::Context attempt_ctx = ctx.WithTimeout(Timeout);
    util::Error err = attempt_ctx.Err();
    std::string output;
    if (!err) {
      std::vector<std::string> args = {"-H", Host, "-U", User, "-E", "-I", "lanplus"};
      args.insert(args.end(), words.begin(), words.end());
      args.insert(args.end(), extra.begin(), extra.end());
      Subprocess child;
      err = child.Start(program, args, {"IPMI_PASSWORD=" + Password});
      if (!err) {
        err = child.Finish(attempt_ctx);
        // Only the quote is kept of a failed attempt's output; the child,
        // and with it the whole buffer, goes at the end of this block.
        output = err ? QuoteOutput(child.output(), kQuoteLimit) : child.TakeOutput();
      }
      if (!err) {
        attempt_ctx.Cancel();
        return {std::move(output), util::Error()};
      }
    }
    last_err = err;
    last_output = std::move(output);
    bool expired = attempt_ctx.Err().Is(util::Code::kDeadlineExceeded);
    attempt_ctx.Cancel();
    if (expired) Pause(*clock);
    if (attempt == Retries) break;  // ++attempt would overflow at INT64_MAX
  }
  return {"", util::Error::New(last_err.code(), "command failed after " + std::to_string(Retries) +
                                                    " retries: " + last_err.Text() +
                                                    "\nOutput: " + last_output)};
}

}  // namespace ipmi
