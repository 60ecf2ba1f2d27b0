#include "ipmi/client.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "ipmi/subprocess.h"
#include "util/strings.h"

namespace ipmi {
namespace {

constexpr util::Duration kRetryPause = std::chrono::seconds(1);
constexpr util::Duration kSELListLimit = std::chrono::seconds(300);

std::atomic<PauseFunc> pause_for_testing{nullptr};

void Pause() {
  if (PauseFunc f = pause_for_testing.load()) {
    f(kRetryPause);
    return;
  }
  std::this_thread::sleep_for(kRetryPause);
}

}  // namespace

void SetPauseForTesting(PauseFunc pause) { pause_for_testing.store(pause); }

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
      err = child.Start("ipmitool", args, {"IPMI_PASSWORD=" + Password});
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
    if (expired) Pause();
    if (attempt == Retries) break;  // ++attempt would overflow at INT64_MAX
  }
  return {"", util::Error::New("command failed after " + std::to_string(Retries) +
                               " retries: " + last_err.Text() + "\nOutput: " + last_output)};
}

Result Client::GetSensorData(const util::Context& ctx) const {
  return Execute(ctx, "sdr elist full");
}

Result Client::GetPowerMetrics(const util::Context& ctx) const {
  return Execute(ctx, "dcmi power reading");
}

Result Client::GetBMCInfo(const util::Context& ctx) const { return Execute(ctx, "mc info"); }

Result Client::GetNetworkStatus(const util::Context& ctx) const {
  return Execute(ctx, "lan print");
}

Result Client::GetChassisStatus(const util::Context& ctx) const {
  return Execute(ctx, "chassis status");
}

Result Client::GetSELList(const util::Context& ctx) const {
  util::Context limited = ctx.WithTimeout(kSELListLimit);
  Result r = Execute(limited, "sel list");
  limited.Cancel();
  return r;
}

}  // namespace ipmi
