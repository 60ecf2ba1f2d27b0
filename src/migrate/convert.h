// Moving from the FreeIPMI-based IPMI exporter (ipmi_exporter): its module
// file (ipmi_remote.yml: `modules:` with user, pass, driver, privilege,
// timeout, collectors, exclude_sensor_ids, workaround_flags, collector_cmd,
// custom_args) turned into corvane's `modules` settings. What has no meaning
// here is refused with the reason, never guessed, and the allow-list of
// targets, which ipmi_exporter does not have, is left for the user to write.
#ifndef CORVANE_MIGRATE_CONVERT_H_
#define CORVANE_MIGRATE_CONVERT_H_

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace migrate {

// One remark about the input, placed where it applies.
struct Remark {
  int line = 0;       // 1-based line of the input; 0 when there is none
  std::string where;  // the key's path, as "modules.default.driver"
  std::string text;   // why; never holds a password
};

struct Conversion {
  // corvane's `modules:` settings, with comments, ready to be pasted into
  // the settings file. Each module holds what carried over.
  std::string yaml;
  // What did not carry over: a setting corvane has no meaning for, or a
  // module that cannot be expressed at all (it is then left out).
  std::vector<Remark> refused;
  // What carried over but behaves differently, or needs doing by hand.
  std::vector<Remark> notes;
};

// Converts the text of an ipmi_exporter module file. `source` names it in
// the output's first comment. Errors, with nothing converted: text that is
// not YAML, and a file without a `modules` mapping.
util::Error ConvertIpmiExporter(std::string_view text, std::string_view source, Conversion* out);

// "FILE:LINE: WHERE: not carried over: TEXT" for a refusal, "...: note:
// TEXT" for a note (no ":LINE" when the line is not known).
std::string FormatRemark(std::string_view file, const Remark& r, bool refused);

}  // namespace migrate

#endif  // CORVANE_MIGRATE_CONVERT_H_
