/*
 * Runs the ipmi_exporter conversion as a one-shot command ahead of the service.
 * RegisterConvertFlag only declares the flag for the service's help, and ConvertRequested spots it
 * in the raw arguments. RunConvert parses them with its own cli::App that knows that flag alone,
 * reads the file within a size bound and converts it. It then splits the result, YAML to `out` and
 * remarks or errors to `err`, and returns the exit status.
 */
#include "migrate/command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "migrate/convert.h"
#include "util/oserror.h"

namespace migrate {
namespace {

constexpr const char* kFlag = "config.convert-ipmi-exporter";
constexpr const char* kHelp =
    "Convert the modules of the FreeIPMI-based ipmi_exporter's configuration file (its "
    "ipmi_remote.yml) into corvane's modules settings, print them on standard output and what "
    "did not carry over on standard error, and exit: 0 when everything carried over, 1 "
    "otherwise.";
// A module file is a few kilobytes; anything far larger is not one.
constexpr size_t kMaxFile = 1 << 20;

// Appends to `out` in 16 KiB reads, retrying reads cut short by a signal and closing the
// descriptor on every return; the caller passes an empty string.
util::Error ReadBounded(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::PathError("open", path, errno);
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return util::PathError("read", path, e);
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    // Checked after each append, so a file of exactly 1 MiB passes and one byte more is refused,
    // with at most one buffer read past the bound.
    if (out->size() > kMaxFile) {
      close(fd);
      return util::Error::New(path + ": larger than 1 MiB: not an ipmi_exporter module file");
    }
  }
  close(fd);
  return {};
}

// "/usr/bin/corvane" gives "corvane"; a path ending in '/' gives "", which RunConvert replaces by
// "corvane".
std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void RegisterConvertFlag(cli::App& app) {
  // Never read here: main hands the command line to RunConvert first.
  static std::string* unused = new std::string;
  // The target is allocated once and never freed, so it outlives any App that holds it.
  app.Flag(kFlag, kHelp).String(unused);
}

bool ConvertRequested(const std::vector<std::string>& args) {
  const std::string flag = std::string("--") + kFlag;
  for (const std::string& a : args) {
    // Everything after "--" is an operand, so a flag-like text there does not count.
    if (a == "--") return false;
    // Both "--flag FILE" and "--flag=FILE" count, but a longer name that merely starts with the
    // flag does not, as only "=" may follow it.
    if (a == flag || a.rfind(flag + "=", 0) == 0) return true;
  }
  return false;
}

int RunConvert(const std::string& program, const std::vector<std::string>& args, std::string* out,
               std::string* err) {
  const std::string name = BaseName(program).empty() ? "corvane" : BaseName(program);
  cli::App app(name);
  std::string path;
  app.Flag(kFlag, kHelp).String(&path);
  cli::Outcome o = app.Parse(args);
  // Help and parse errors pass on the parser's own texts and exit status.
  if (o.kind != cli::Outcome::Kind::kRun) {
    *out = o.out;
    *err = o.err;
    return o.ExitStatus();
  }
  if (path.empty()) {
    *err = name + ": error: --" + kFlag + " needs the path of ipmi_exporter's configuration file\n";
    return 1;
  }
  std::string text;
  if (util::Error e = ReadBounded(path, &text)) {
    *err = name + ": " + e.Text() + "\n";
    return 1;
  }
  Conversion c;
  if (util::Error e = ConvertIpmiExporter(text, BaseName(path), &c)) {
    *err = name + ": " + path + ": " + e.Text() + "\n";
    return 1;
  }
  *out = c.yaml;
  for (const Remark& r : c.refused) *err += FormatRemark(path, r, true) + "\n";
  for (const Remark& r : c.notes) *err += FormatRemark(path, r, false) + "\n";
  if (!c.refused.empty())
    *err += name + ": " + std::to_string(c.refused.size()) +
            " setting(s) not carried over; the modules above hold the rest\n";
  return c.refused.empty() ? 0 : 1;
}

}  // namespace migrate
