// Test helpers that look at this process through /proc, to catch leaked
// descriptors and unreaped children.
#ifndef CORVANE_IPMI_PROC_TESTING_H_
#define CORVANE_IPMI_PROC_TESTING_H_

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ipmi::testing {

inline int CountOpenFds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Every process whose parent is this one, zombies included, as "pid state
// (comm)" texts for a readable failure message.
inline std::vector<std::string> Children() {
  std::vector<std::string> out;
  const std::string self = std::to_string(getpid());
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid ...; comm may hold blanks and parentheses.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) out.push_back(name + " " + state + " " + stat.substr(0, close + 1));
  }
  return out;
}

}  // namespace ipmi::testing

#endif  // CORVANE_IPMI_PROC_TESTING_H_
