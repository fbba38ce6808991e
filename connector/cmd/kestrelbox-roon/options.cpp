/*
 * Parses the command line against a table that ties option names to string fields of Options, and
 * builds the usage text from the same table. ParseOptions writes values straight into the caller's
 * Options as it goes, then hands everything from the first non-option on over as positional words.
 * UserConfigDir works apart from the parser, on environment variables alone.
 */
#include "options.h"

#include <cstdlib>

namespace kb::cli {

namespace {

struct Flag {
  const char* name;
  std::string Options::*field;
  const char* help;
};

// A new row here reaches both the parser and the usage text; help and version sit in ParseOptions
// because they take no value.
const Flag kFlags[] = {
    {"bridge", &Options::bridge, "HTTPS bridge origin (config command)"},
    {"config-dir", &Options::configDir, "private state directory"},
    {"roon-host", &Options::roonHost, "optional Roon host:port (config command; empty enables discovery)"},
};

const Flag* findFlag(const std::string& name) {
  for (const auto& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& args, Options& options) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is too short to be an option, so it stays as the first positional word.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the options
      ++i;
      break;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return {ParseOutcome::Error, "bad flag syntax: " + arg};
    std::string value;
    bool hasValue = false;
    // Only the first = splits: -roon-host=a=b gives the value a=b. hasValue tells an explicit
    // empty value, as in -roon-host=, from a missing one.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const Flag* flag = findFlag(name);
    if (!flag) {
      bool help = name == "h" || name == "help";
      if (!help && name != "version") return {ParseOutcome::Error, "flag provided but not defined: -" + name};
      if (hasValue) return {ParseOutcome::Error, "flag takes no value: -" + name};
      return {help ? ParseOutcome::Help : ParseOutcome::Version, {}};
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return {ParseOutcome::Error, "flag needs an argument: -" + name};
      // The next argument is taken whatever it looks like: -bridge -version stores "-version" as
      // the bridge.
      value = args[++i];
    }
    options.*(flag->field) = value;
  }
  options.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string OptionUsage(const std::string& defaultConfigDir) {
  std::string out = "Usage of kestrelbox-roon:\n";
  for (const auto& f : kFlags) {
    out += "  -";
    out += f.name;
    out += " string\n    \t";
    out += f.help;
    if (std::string(f.name) == "config-dir") out += " (default \"" + defaultConfigDir + "\")";
    out += '\n';
  }
  out += "  -h, -help\n    \tprint this list and exit\n";
  out += "  -version\n    \tprint the version and exit\n";
  return out;
}

std::string VersionLine() { return "kestrelbox-roon " KB_VERSION "\n"; }

bool UserConfigDir(std::string& dir, std::string& error) {
  const char* home = std::getenv("HOME");
#ifdef __APPLE__
  if (!home || !*home) {
    error = "$HOME is not defined";
    return false;
  }
  dir = std::string(home) + "/Library/Application Support";
  return true;
#else
  // An empty XDG_CONFIG_HOME counts as unset and falls through to HOME, while a relative one is an
  // error.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    if (xdg[0] != '/') {
      error = "path in $XDG_CONFIG_HOME is relative";
      return false;
    }
    dir = xdg;
    return true;
  }
  if (!home || !*home) {
    error = "neither $XDG_CONFIG_HOME nor $HOME are defined";
    return false;
  }
  dir = std::string(home) + "/.config";
  return true;
#endif
}

}  // namespace kb::cli
