/*
 * Parses a command line of long and short flags into variables the program binds, and produces
 * help, man page and shell-completion text. An App owns its flags as FlagClauses, each with an
 * Impl holding the name, help, short letter, default and the typed variable it writes to. Flag
 * declares a flag, and the clause's setters finish it. Parse runs three steps in order: Read
 * splits the arguments into flag-value elements, Store resets every variable and applies defaults
 * and then those elements, and Decide chooses between output, an error and running. A process-wide
 * App sits in a slot reached through InitCommandLine and CommandLine.
 */
#include "cli/cli.h"

#include <map>
#include <optional>

#include "util/strconv.h"
#include "util/strings.h"

namespace cli {

namespace {

// kNone is a flag with no bound variable, as the built-in switches are. It parses like a bool and
// keeps its value in own_value.
enum class Kind { kNone, kString, kBool, kInt, kDuration };

// Width the help text is laid out for; fixed so that the text does not
// depend on the terminal the operator happens to use.
constexpr size_t kUsageWidth = 80;

// Greedy word wrap; always at least one word per line.
std::vector<std::string> Wrap(std::string_view text, size_t width) {
  // Example at width 10: "aa bbb cccc" gives "aa bbb" and "cccc", since 6 + 1 + 4 exceeds 10. A
  // word longer than the width stands alone. Empty text gives one empty line, which Usage relies
  // on when it reads lines[0].
  std::vector<std::string> lines;
  std::string line;
  for (const std::string& word : util::Fields(text)) {
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    if (!line.empty()) line.push_back(' ');
    line += word;
  }
  lines.push_back(line);
  return lines;
}

}  // namespace

struct FlagClause::Impl {
  std::string name;
  std::string help;
  char short_letter = 0;
  std::optional<std::string> default_value;
  bool hidden = false;
  Kind kind = Kind::kNone;
  // Parse writes through this pointer, so the bound variable must still exist whenever Parse runs.
  void* target = nullptr;
  bool own_value = false;  // built-in switches keep their value here
  enum class Builtin { kNone, kHelp, kHelpLong, kHelpMan, kCompletion, kScriptBash, kScriptZsh };
  Builtin builtin = Builtin::kNone;

  // Bool-like flags take no value: "--x" stores true and "--no-x" stores false.
  bool IsBool() const { return kind == Kind::kBool || kind == Kind::kNone; }

  // Sets the bound variable to its empty value.
  void Reset() {
    // own_value is cleared too, so a built-in switch is off unless this parse turns it on.
    own_value = false;
    switch (kind) {
      case Kind::kString:
        *static_cast<std::string*>(target) = "";
        break;
      case Kind::kBool:
        *static_cast<bool*>(target) = false;
        break;
      case Kind::kInt:
        *static_cast<int64_t*>(target) = 0;
        break;
      case Kind::kDuration:
        *static_cast<util::Duration*>(target) = util::Duration(0);
        break;
      case Kind::kNone:
        break;
    }
  }

  util::Error Set(const std::string& value) {
    switch (kind) {
      case Kind::kString:
        *static_cast<std::string*>(target) = value;
        return {};
      case Kind::kNone:
      case Kind::kBool: {
        bool b;
        // Only the exact words "true" and "false" are accepted. Read produces only these for
        // switches, so other text can come only from a default.
        if (value == "true") {
          b = true;
        } else if (value == "false") {
          b = false;
        } else {
          return util::Error::New("strconv.ParseBool: parsing " + util::Quote(value) +
                                  ": invalid syntax");
        }
        if (kind == Kind::kBool) *static_cast<bool*>(target) = b;
        // own_value mirrors the value for bound switches as well, though Decide reads it only for
        // the built-in ones.
        own_value = b;
        return {};
      }
      case Kind::kInt: {
        int64_t v = 0;
        if (util::Error err = util::ParseInt(value, 0, &v)) return err;
        *static_cast<int64_t*>(target) = v;
        return {};
      }
      case Kind::kDuration: {
        util::Duration d{0};
        if (util::Error err = util::ParseDuration(value, &d)) return err;
        *static_cast<util::Duration*>(target) = d;
        return {};
      }
    }
    return {};
  }

  // Shown after "=" in help: a non-empty default, quoted for strings, or else the name in
  // capitals, such as "WEB.CONFIG.FILE" for web.config.file.
  std::string PlaceHolder() const {
    if (default_value.has_value() && !default_value->empty()) {
      if (kind == Kind::kString) return util::Quote(*default_value);
      return *default_value;
    }
    return util::ToUpperASCII(name);
  }
};

FlagClause::FlagClause(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Setters return the clause for chaining, and the typed binders below end the chain. Short letters
// are not checked for clashes, and ShortFlag takes the first match.
FlagClause& FlagClause::Short(char letter) {
  impl_->short_letter = letter;
  return *this;
}

FlagClause& FlagClause::Default(std::string value) {
  impl_->default_value = std::move(value);
  return *this;
}

FlagClause& FlagClause::Hidden() {
  impl_->hidden = true;
  return *this;
}

// The binder called last decides the flag's kind and target.
void FlagClause::String(std::string* target) {
  impl_->kind = Kind::kString;
  impl_->target = target;
}

void FlagClause::Bool(bool* target) {
  impl_->kind = Kind::kBool;
  impl_->target = target;
}

void FlagClause::Int(int64_t* target) {
  impl_->kind = Kind::kInt;
  impl_->target = target;
}

void FlagClause::Duration(util::Duration* target) {
  impl_->kind = Kind::kDuration;
  impl_->target = target;
}

struct App::Impl {
  std::string name;
  // Held by pointer so that the references Flag returns and the Impl pointers in elements stay
  // valid as the vector grows.
  std::vector<std::unique_ptr<FlagClause>> flags;
  FlagClause* help = nullptr;
  // Only the first duplicate is kept. Decide reports it before anything else on every Parse.
  std::string declaration_fault;  // a name declared twice: a fault of the program

  // Linear search that returns the first flag with that name, so a later duplicate is never found.
  FlagClause::Impl* Long(std::string_view n) {
    for (auto& f : flags) {
      if (f->impl_->name == n) return f->impl_.get();
    }
    return nullptr;
  }
  // A flag without a short letter stores 0. Read never asks for letter 0, so those flags never
  // match.
  FlagClause::Impl* ShortFlag(char c) {
    for (auto& f : flags) {
      if (f->impl_->short_letter == c) return f->impl_.get();
    }
    return nullptr;
  }

  // One flag as the command line gave it.
  struct Element {
    FlagClause::Impl* flag;
    std::string value;
  };
  // What reading the arguments found: the flags in order, and the first fault.
  struct Reading {
    std::vector<Element> elements;
    std::string fault;                      // a parse error's reason
    std::optional<std::string> unexpected;  // a positional argument
  };
  // The three steps of Parse.
  Reading Read(const std::vector<std::string>& args);
  std::string Store(const std::vector<Element>& elements);
  Outcome Decide(const Reading& r, const std::string& store_fault) const;

  std::string Synopsis() const { return name + " [<flags>]"; }
  std::string Usage() const;
  std::string ManPage() const;
  std::string BashScript() const;
  std::string ZshScript() const;
  std::string Completions() const;
};

std::string App::Impl::Usage() const {
  // When any flag, hidden ones included, has a short letter, long-only rows are indented four
  // spaces so they line up with the "-c, " of the others.
  bool have_short = false;
  for (const auto& f : flags) have_short = have_short || f->impl_->short_letter != 0;
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& f : flags) {
    const FlagClause::Impl& fl = *f->impl_;
    if (fl.hidden) continue;
    std::string left;
    if (fl.short_letter != 0) {
      left = std::string("-") + fl.short_letter + ", --" + fl.name;
    } else {
      left = (have_short ? "    --" : "--") + fl.name;
    }
    // Flags that take a value show a placeholder, as in "--web.config.file=WEB.CONFIG.FILE".
    if (!fl.IsBool()) left += "=" + fl.PlaceHolder();
    rows.emplace_back(left, fl.help);
  }
  // The first column is as wide as its widest entry below 30 characters;
  // longer entries put their help on the next line.
  size_t width = 0;
  for (const auto& r : rows) {
    if (r.first.size() > width && r.first.size() < 30) width = r.first.size();
  }
  const size_t indent = 2, padding = 2;
  // Example: a widest entry of 20 leaves 80 - 20 - 2 - 2 = 56 columns for help. If that would drop
  // below 10, help wraps at 10.
  size_t text_width =
      kUsageWidth > width + padding + indent + 10 ? kUsageWidth - width - padding - indent : 10;
  std::string out = "usage: " + Synopsis() + "\n\nFlags:\n";
  std::string offset(indent + width + padding, ' ');
  for (const auto& [left, help] : rows) {
    std::vector<std::string> lines = Wrap(help, text_width);
    out += std::string(indent, ' ') + left;
    if (left.size() < width) out += std::string(width - left.size(), ' ');
    out += std::string(padding, ' ');
    // Entries of 30 or more are not counted in width, so their help starts on a new line at the
    // common offset.
    if (left.size() >= 30) out += "\n" + offset;
    out += lines[0] + "\n";
    for (size_t i = 1; i < lines.size(); ++i) out += offset + lines[i] + "\n";
  }
  out += "\n";
  return out;
}

std::string App::Impl::ManPage() const {
  // roff source: .TH and .SH open the page and its sections, .TP starts one tagged entry per
  // visible flag, and \fB...\fR sets the flag in bold. The description section is left empty.
  std::string out = ".TH " + name + " 1\n.SH \"NAME\"\n" + name + "\n.SH \"SYNOPSIS\"\n.TP\n\\fB" +
                    Synopsis() + "\\fR\n.SH \"DESCRIPTION\"\n\n.SH \"OPTIONS\"\n";
  for (const auto& f : flags) {
    const FlagClause::Impl& fl = *f->impl_;
    if (fl.hidden) continue;
    out += ".TP\n\\fB";
    if (fl.short_letter != 0) out += std::string("-") + fl.short_letter + ", ";
    out += "--" + fl.name;
    if (!fl.IsBool()) out += "=" + fl.PlaceHolder();
    out += "\\fR\n" + fl.help + "\n";
  }
  return out;
}

std::string App::Impl::BashScript() const {
  std::string fn = "_" + name + "_bash_autocomplete";
  // The generated function calls the program itself with --completion-bash and the words typed so
  // far, then lets compgen keep the flags that match the current word.
  return fn +
         "() {\n"
         "    local cur prev opts base\n"
         "    COMPREPLY=()\n"
         "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
         "    opts=$( ${COMP_WORDS[0]} --completion-bash \"${COMP_WORDS[@]:1:$COMP_CWORD}\" )\n"
         "    COMPREPLY=( $(compgen -W \"${opts}\" -- ${cur}) )\n"
         "    return 0\n"
         "}\n"
         "complete -F " +
         fn + " -o default " + name + "\n";
}

std::string App::Impl::ZshScript() const {
  // Loads zsh's bash compatibility layer so that the bash function can be reused unchanged.
  return "#compdef " + name +
         "\n"
         "autoload -U compinit && compinit\n"
         "autoload -U bashcompinit && bashcompinit\n\n" +
         BashScript();
}

std::string App::Impl::Completions() const {
  std::string out;
  // Lists every visible long flag, one per line, whatever was typed.
  for (const auto& f : flags) {
    if (!f->impl_->hidden) out += "--" + f->impl_->name + "\n";
  }
  return out;
}

App::App(std::string name) : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  using B = FlagClause::Impl::Builtin;
  struct Builtin {
    const char* name;
    const char* help;
    B kind;
  };
  // Declared first, so they lead the flag list and the help. Only help is visible; the others are
  // hidden.
  const Builtin builtins[] = {
      {"help", "Show context-sensitive help (also try --help-long and --help-man).", B::kHelp},
      {"help-long", "Generate long help.", B::kHelpLong},
      {"help-man", "Generate a man page.", B::kHelpMan},
      {"completion-bash", "Output possible completions for the given args.", B::kCompletion},
      {"completion-script-bash", "Generate completion script for bash.", B::kScriptBash},
      {"completion-script-zsh", "Generate completion script for ZSH.", B::kScriptZsh},
  };
  for (const Builtin& b : builtins) {
    FlagClause& f = Flag(b.name, b.help);
    f.impl_->builtin = b.kind;
    if (b.kind != B::kHelp) f.Hidden();
    // Kept so that HelpFlag can hand it out, for example to add a short letter.
    if (b.kind == B::kHelp) impl_->help = &f;
  }
}

App::~App() = default;

FlagClause& App::Flag(std::string name, std::string help) {
  // A repeated name is still appended, but Long keeps finding the first one. The fault surfaces
  // only when Parse is called.
  if (impl_->Long(name) != nullptr && impl_->declaration_fault.empty()) {
    impl_->declaration_fault = "flag '" + name + "' declared twice";
  }
  auto impl = std::make_unique<FlagClause::Impl>();
  impl->name = std::move(name);
  impl->help = std::move(help);
  impl_->flags.emplace_back(new FlagClause(std::move(impl)));
  return *impl_->flags.back();
}

FlagClause& App::HelpFlag() { return *impl_->help; }

std::string App::Usage() const { return impl_->Usage(); }

// Reading: splits the arguments into flags and their values, without
// storing anything. Stops at the first fault.
App::Impl::Reading App::Impl::Read(const std::vector<std::string>& args) {
  Reading r;
  // A copy, because a run of short switches such as "-hx" is split by putting "-x" back into the
  // queue after the current position.
  std::vector<std::string> queue(args.begin(), args.end());
  size_t pos = 0;
  bool args_only = false;

  // The value after a flag that takes one: the next argument unless that is
  // itself a flag.
  auto take_value = [&](std::string* value) {
    // A "--" right after a flag that takes a value switches to plain arguments, and the next word
    // becomes the value even if it starts with '-'. "-c -- -x" gives c the value "-x", while "-c
    // -x" fails with "expected argument".
    if (pos < queue.size() && !args_only && queue[pos] == "--") {
      args_only = true;
      ++pos;
    }
    if (pos >= queue.size()) return false;
    const std::string& next = queue[pos];
    if (!args_only && !next.empty() && next[0] == '-') return false;
    *value = next;
    ++pos;
    return true;
  };

  while (pos < queue.size()) {
    std::string arg = queue[pos++];
    if (!args_only && arg == "--") {
      args_only = true;
      continue;
    }
    // No positional arguments are declared, so the first one ends reading and Decide reports it.
    if (args_only || arg.empty() || arg[0] != '-') {
      r.unexpected = arg;
      break;
    }
    if (arg.rfind("--", 0) == 0) {
      std::string body = arg.substr(2);
      std::optional<std::string> attached;
      // Split at the first '=', so "--a=b=c" gives flag a the value "b=c".
      if (size_t eq = body.find('='); eq != std::string::npos) {
        attached = body.substr(eq + 1);
        body = body.substr(0, eq);
      }
      const std::string token = "--" + body;
      bool invert = false;
      FlagClause::Impl* fl = Long(body);
      // The "no-" prefix is tried only when the full name is unknown, so a flag really named
      // "no-x" wins over inverting x.
      if (fl == nullptr && body.rfind("no-", 0) == 0) {
        fl = Long(body.substr(3));
        invert = fl != nullptr;
      }
      if (fl == nullptr) {
        r.fault = "unknown long flag '" + token + "'";
        break;
      }
      if (fl->IsBool()) {
        r.elements.push_back({fl, invert ? "false" : "true"});
        if (attached.has_value()) {
          // A switch takes no value: what follows "=" stands on its own.
          r.unexpected = *attached;
          break;
        }
        continue;
      }
      // Only switches can be inverted, so "--no-config" is reported as an unknown flag.
      if (invert) {
        r.fault = "unknown long flag '" + token + "'";
        break;
      }
      std::string value;
      if (attached.has_value()) {
        value = *attached;
      } else if (!take_value(&value)) {
        r.fault = "expected argument for flag '" + token + "'";
        break;
      }
      r.elements.push_back({fl, value});
      continue;
    }
    // Short forms: "-c value", "-cvalue", and switches run together ("-hx").
    char letter = arg.size() > 1 ? arg[1] : '\0';
    std::string token = arg.size() > 1 ? arg.substr(0, 2) : arg;
    FlagClause::Impl* fl = letter != '\0' ? ShortFlag(letter) : nullptr;
    if (fl == nullptr) {
      r.fault = "unknown short flag '" + token + "'";
      break;
    }
    std::string rest = arg.substr(2);
    if (fl->IsBool()) {
      r.elements.push_back({fl, "true"});
      if (!rest.empty()) queue.insert(queue.begin() + static_cast<long>(pos), "-" + rest);
      continue;
    }
    std::string value;
    if (!rest.empty()) {
      value = rest;
    } else if (!take_value(&value)) {
      r.fault = "expected argument for flag '" + token + "'";
      break;
    }
    r.elements.push_back({fl, value});
  }
  return r;
}

// Storing: every bound variable gets its empty value, then its default, then
// the value the command line gave. Values are stored even when the command
// line turns out bad, so that a help request before the fault still answers.
// Returns the reason of the first value that does not store.
std::string App::Impl::Store(const std::vector<Element>& elements) {
  // Resets and defaults run for every flag on each Parse, so values from an earlier Parse never
  // carry into this one.
  for (auto& f : flags) {
    FlagClause::Impl& fl = *f->impl_;
    fl.Reset();
    if (fl.default_value.has_value()) {
      // A default that does not parse returns at once, before any command-line value is stored.
      if (util::Error err = fl.Set(*fl.default_value)) return err.Text();
    }
  }
  std::map<FlagClause::Impl*, bool> seen;
  for (const Element& e : elements) {
    // Repeating a flag in any form is a fault. The first value stays stored, and later elements
    // are not stored.
    if (seen[e.flag]) return "flag '" + e.flag->name + "' cannot be repeated";
    seen[e.flag] = true;
    if (util::Error err = e.flag->Set(e.value)) return err.Text();
  }
  return "";
}

// Deciding: a hidden switch answers first, then a fault in reading, then
// --help, then a positional argument, then a value that did not store.
Outcome App::Impl::Decide(const Reading& r, const std::string& store_fault) const {
  using B = FlagClause::Impl::Builtin;
  Outcome o;
  auto answer = [&](std::string out) {
    o.kind = Outcome::Kind::kHelp;
    o.out = std::move(out);
    return o;
  };
  auto fail = [&](const std::string& reason) {
    o.kind = Outcome::Kind::kError;
    o.err = name + ": error: " + reason + ", try --help\n";
    return o;
  };

  // A declaration fault comes first, so every Parse fails while two flags share a name.
  if (!declaration_fault.empty()) return fail(declaration_fault);
  bool completion = false;
  // The first output switch on the command line answers, even when reading stopped at a fault
  // after it.
  for (const Element& e : r.elements) {
    switch (e.flag->builtin) {
      case B::kHelpLong:
        return answer(Usage());
      case B::kHelpMan:
        return answer(ManPage());
      case B::kScriptBash:
        return answer(BashScript());
      case B::kScriptZsh:
        return answer(ZshScript());
      case B::kCompletion:
        // Reads the value Store left, so "--no-completion-bash" alone leaves completion off.
        completion = e.flag->own_value;
        break;
      default:
        break;
    }
  }
  if (completion) return answer(Completions());
  if (!r.fault.empty()) return fail(r.fault);
  for (const Element& e : r.elements) {
    // Plain help puts the usage in err rather than out, with the help kind.
    if (e.flag->builtin == B::kHelp) {
      o.kind = Outcome::Kind::kHelp;
      o.err = Usage();
      return o;
    }
  }
  if (r.unexpected.has_value()) return fail("unexpected argument '" + *r.unexpected + "'");
  if (!store_fault.empty()) return fail(store_fault);
  // With nothing to answer or report, the Outcome goes back as constructed, and callers such as
  // RunCheck take that as the signal to run.
  return o;
}

Outcome App::Parse(const std::vector<std::string>& args) {
  // Because Store resets every flag on each call, Parse can be called more than once on the same
  // App.
  Impl::Reading r = impl_->Read(args);
  std::string store_fault = impl_->Store(r.elements);
  return impl_->Decide(r, store_fault);
}

namespace {
std::unique_ptr<App>& Slot() {
  // The slot is allocated once and never freed, so the App it holds is not destroyed at exit.
  static std::unique_ptr<App>* app = new std::unique_ptr<App>();
  return *app;
}
}  // namespace

void InitCommandLine(const std::string& argv0) {
  std::string name = argv0;
  // Only the base name of argv[0] is kept, with the default name when that is empty.
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  if (name.empty()) name = "corvane";
  // An existing App is renamed rather than replaced, so flags declared before this call stay
  // registered.
  if (Slot()) {
    Slot()->impl_->name = name;
  } else {
    Slot() = std::make_unique<App>(name);
  }
}

App& CommandLine() {
  // Created on first use with the default name when InitCommandLine has not run.
  if (!Slot()) Slot() = std::make_unique<App>("corvane");
  return *Slot();
}

}  // namespace cli
