#include "ipmi/client.h"

#include <chrono>
#include <memory>

#include "ipmi/subprocess.h"
#include "util/strings.h"

namespace ipmi {
namespace {

constexpr util::Duration kRetryPause = std::chrono::seconds(1);

// The first tick of a ticker comes one period after it is made.
void Pause(util::Clock& clock) { clock.NewTicker(kRetryPause)->Wait(); }

}  // namespace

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
        output = child.output();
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
