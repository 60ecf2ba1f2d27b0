// The real Runner: starts ipmitool for one BMC.
#ifndef CORVANE_IPMI_CLIENT_H_
#define CORVANE_IPMI_CLIENT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ipmi/limiter.h"
#include "ipmi/runner.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/duration.h"
#include "util/error.h"

namespace ipmi {

// One BMC: filled once and shared read-only. Execute is safe to call from
// several threads at once and takes no lock; a process may hold several
// Clients, one per BMC.
class Client : public Runner {
 public:
  Client() = default;
  Client(std::string host, std::string user, std::string password, util::Duration timeout,
         int64_t retries)
      : Host(std::move(host)),
        User(std::move(user)),
        Password(std::move(password)),
        Timeout(timeout),
        Retries(retries) {}

  std::string Host;
  std::string User;
  std::string Password;
  util::Duration Timeout{0};
  int64_t Retries = 0;
  // The BMC's UDP port; 0 (or 623, ipmitool's own default) adds no -p.
  int Port = 0;
  // When set, every attempt takes one of its slots for as long as its child
  // runs; an attempt that cannot have one fails with the limiter's error
  // and starts no child.
  Slots* limiter = nullptr;
  // ipmitool's -C (cipher suite) and -L (privilege level: USER, OPERATOR),
  // after -I lanplus; 0 and empty add nothing, and ipmitool makes its own
  // choice (a suite it and the BMC both have; ADMINISTRATOR).
  int CipherSuite = 0;
  std::string Privilege;
  // When set, the password is read from this file at every attempt (see
  // ReadPasswordFile) instead of taken from Password, so that a rotated
  // password takes effect at the next command. A file that cannot be read
  // fails the attempt.
  std::string PasswordFile;

  // The program run: a name looked up on PATH, or a path.
  std::string program = "ipmitool";
  // Times the 1 s pause that follows an attempt whose time ran out.
  util::Clock* clock = &util::RealClock();

  // Runs `program -H Host [-p Port] -U User -E -I lanplus [-C N] [-L LEVEL] <command words>
  // <extra...>`
  // with IPMI_PASSWORD in the child's environment only, (Retries + 1)
  // attempts each bounded by Timeout and by ctx. Host and User are argv
  // elements of their own right after -H and -U, so a value such as "-x" is
  // taken as the value, never as an option. The output quoted in the error
  // is cut to a few KiB, with a note of how much was left out. The error
  // keeps the code of the last attempt's failure.
  Result Execute(const util::Context& ctx, std::string_view command,
                 const std::vector<std::string>& extra = {}) const override;
};

// The password in the file at `path`: its whole content less one trailing
// line break ("\n", "\r\n" or "\r"). The file must be a regular file of at
// most 4 KiB without NUL bytes, and the password must not be empty. Errors
// name the file and the fault, never the content: "password_file: open /x:
// no such file or directory", "password_file: /x holds no password".
util::Error ReadPasswordFile(const std::string& path, std::string* password);

// At start-up: the file must be readable now; *warning is set when other
// users may read it too ("bmc password_file /x can be read by other users
// (mode 0644); make it 0600 or 0640").
util::Error CheckPasswordFile(const std::string& path, std::string* warning);

// Cuts `output` to at most `limit` bytes (on a UTF-8 character boundary)
// and notes how many bytes were left out; shorter text is returned as is.
std::string QuoteOutput(std::string_view output, size_t limit);

}  // namespace ipmi

#endif  // CORVANE_IPMI_CLIENT_H_
