// A small command-line parser in the kingpin manner: long flags (--name value,
// --name=value), short flags (-c value, -cvalue), switches with --no-name,
// a help flag, hidden help switches, and fixed usage and error lines.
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

// What Parse decided, for tests (ParseForTesting) and for Parse itself.
struct Outcome {
  int exit_code = -1;  // -1: parsed, go on; 0: help shown; 1: error
  std::string out;     // what goes to standard output
  std::string err;     // what goes to standard error
};

class App {
 public:
  // name: the program's name as shown in usage and error lines.
  explicit App(std::string name);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Declares a flag; flags are listed in help in declaration order.
  FlagClause& Flag(std::string name, std::string help);
  // The built-in help flag (--help), to give it a short letter.
  FlagClause& HelpFlag();

  // Parses the arguments after the program path. Help: usage on standard
  // error, exit 0; a bad command line: "<name>: error: <reason>, try --help"
  // on standard error, exit 1; hidden switches print on standard output and
  // exit 0. Returns only when the program should go on.
  void Parse(const std::vector<std::string>& args);
  Outcome ParseForTesting(const std::vector<std::string>& args);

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
