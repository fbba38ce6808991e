// Command-line options: "-name value", "-name=value", either with one or two dashes; parsing
// stops at the first argument that is not an option, or after "--".
#pragma once

#include <string>
#include <vector>

namespace kb::cli {

struct Options {
  std::string configDir;
  std::string bridge;
  std::string roonHost;
  std::vector<std::string> positional;
};

enum class ParseOutcome { Ok, Help, Version, Error };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::Ok;
  std::string error;  // for Error: what was wrong, e.g. "flag provided but not defined: -x"
};

// args excludes the program name; options.configDir holds its default on entry.
ParseResult ParseOptions(const std::vector<std::string>& args, Options& options);

// The option list printed for -h and after a parse error.
std::string OptionUsage(const std::string& defaultConfigDir);

// What -version prints: "kestrelbox-roon <version>" and a line break.
std::string VersionLine();

// The user's configuration directory: $XDG_CONFIG_HOME or ~/.config (Linux),
// ~/Library/Application Support (macOS).
bool UserConfigDir(std::string& dir, std::string& error);

}  // namespace kb::cli
