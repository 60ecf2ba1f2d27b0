#include "ipmi/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>

#include "ipmi/subprocess.h"
#include "util/oserror.h"
#include "util/strings.h"

namespace ipmi {
namespace {

constexpr int kDefaultPort = 623;
constexpr util::Duration kRetryPause = std::chrono::seconds(1);
// Enough for any message ipmitool prints on failure; a runaway output is
// not copied whole into an error that goes into the log.
constexpr size_t kQuoteLimit = 4 << 10;
// No BMC password comes near this (IPMI allows 20 bytes); anything larger
// is not a password file.
constexpr size_t kMaxPasswordFile = 4 << 10;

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

util::Error ReadPasswordFile(const std::string& path, std::string* password) {
  auto fail = [&](const std::string& what) { return util::Error::New("password_file: " + what); };
  // O_NONBLOCK: a FIFO in its place must not hang the command.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail("open " + path + ": " + util::ErrnoText(errno));
  struct stat st;
  std::string data;
  util::Error err;
  if (::fstat(fd, &st) != 0) {
    err = fail("stat " + path + ": " + util::ErrnoText(errno));
  } else if (!S_ISREG(st.st_mode)) {
    err = fail(path + " is not a regular file");
  }
  while (!err) {
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = fail("read " + path + ": " + util::ErrnoText(errno));
    } else if (n == 0) {
      break;
    } else if (data.size() + static_cast<size_t>(n) > kMaxPasswordFile) {
      err = fail(path + " is larger than 4 KiB");
    } else {
      data.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (!err && data.find('\0') != std::string::npos) err = fail(path + " holds a NUL byte");
  if (err) return err;
  // One line break of any convention: "\n", "\r\n" or a lone "\r".
  if (!data.empty() && data.back() == '\n') data.pop_back();
  if (!data.empty() && data.back() == '\r') data.pop_back();
  // ipmitool would run with an empty password, and a BMC counts each such
  // session as a failed login: a file caught empty while a secrets manager
  // rewrites it in place could lock the account.
  if (data.empty()) return fail(path + " holds no password");
  *password = std::move(data);
  return {};
}

util::Error CheckPasswordFile(const std::string& path, std::string* warning) {
  std::string password;
  if (util::Error err = ReadPasswordFile(path, &password)) return err;
  warning->clear();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *warning = "bmc password_file " + path + " can be read by other users (mode " + mode +
               "); make it 0600 or 0640";
  }
  return {};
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
      std::vector<std::string> args = {"-H", Host};
      if (Port != 0 && Port != kDefaultPort) args.insert(args.end(), {"-p", std::to_string(Port)});
      args.insert(args.end(), {"-U", User, "-E", "-I", "lanplus"});
      if (CipherSuite != 0) args.insert(args.end(), {"-C", std::to_string(CipherSuite)});
      if (!Privilege.empty()) args.insert(args.end(), {"-L", Privilege});
      args.insert(args.end(), words.begin(), words.end());
      args.insert(args.end(), extra.begin(), extra.end());
      if (limiter) err = limiter->Acquire(attempt_ctx);
      if (!err) {
        std::string password = Password;
        if (!PasswordFile.empty()) err = ReadPasswordFile(PasswordFile, &password);
        Subprocess child;
        if (!err) err = child.Start(program, args, {"IPMI_PASSWORD=" + password});
        if (!err) {
          err = child.Finish(attempt_ctx);
          // Only the quote is kept of a failed attempt's output; the child,
          // and with it the whole buffer, goes at the end of this block.
          output = err ? QuoteOutput(child.output(), kQuoteLimit) : child.TakeOutput();
        }
        if (limiter) limiter->Release();  // the child has been reaped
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
