// Runs the real connector binary in tests and collects what it wrote.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kb::testing {

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string input;                                 // written to stdin, then stdin is closed
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt) on top of ours
  int timeoutSeconds = 60;                           // killed after this
};

ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

// The connector binary of this build.
std::string ConnectorPath();

// A fresh 0700 directory under the system's temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, int mode = 0600);

}  // namespace kb::testing
