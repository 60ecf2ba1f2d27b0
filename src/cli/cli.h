// A small command-line parser: long flags (--name value, --name=value), short
// flags (-c value, -cvalue), switches turned off with --no-name, a help flag,
// hidden help switches, and fixed usage and error lines (the forms operators
// know from kingpin, the parser of Go exporters).
#ifndef CORVANE_CLI_CLI_H_
#define CORVANE_CLI_CLI_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/duration.h"

namespace cli {

class App;

class FlagClause {
 public:
  FlagClause& Short(char letter);
  FlagClause& Default(std::string value);
  FlagClause& Hidden();
  // Binds the flag to a variable. The variable holds its empty value until
  // Parse, which stores the parsed value or the default.
  void String(std::string* target);
  void Bool(bool* target);
  void Int(int64_t* target);
  void Duration(util::Duration* target);

 private:
  friend class App;
  struct Impl;
  explicit FlagClause(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What a parse decided. The parser never prints and never ends the
// process: the caller prints `out` and `err` and ends with ExitStatus()
// unless the kind is kRun.
struct Outcome {
  enum class Kind {
    kRun,    // the command line is good: the program goes on
    kHelp,   // help or a hidden switch was asked for: status 0
    kError,  // the command line is malformed: status 1
  };
  Kind kind = Kind::kRun;
  std::string out;  // for standard output
  std::string err;  // for standard error

  int ExitStatus() const { return kind == Kind::kError ? 1 : 0; }
};

class App {
 public:
  // name: the program's name as shown in usage and error lines.
  explicit App(std::string name);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Declares a flag; flags are listed in help in declaration order. A name
  // declared twice makes every later Parse fail with a line that says so.
  FlagClause& Flag(std::string name, std::string help);
  // The built-in help flag (--help), to give it a short letter.
  FlagClause& HelpFlag();

  // Parses the arguments after the program path and stores the values in
  // the bound variables (every flag starts from its empty value, then its
  // default). --help: kHelp with the usage in `err`; a hidden switch: kHelp
  // with its text in `out`; a malformed command line: kError with
  // "<name>: error: <reason>, try --help" in `err`.
  Outcome Parse(const std::vector<std::string>& args);

  std::string Usage() const;

 private:
  friend void InitCommandLine(const std::string& argv0);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process's one parser, created first in the registration phase.
App& CommandLine();
// Creates it, named after the last path element of argv0 (or renames it when
// flags were declared on it already).
void InitCommandLine(const std::string& argv0);

}  // namespace cli

#endif  // CORVANE_CLI_CLI_H_
