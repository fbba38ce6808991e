// Talks to a line-protocol peer over pipes: the real connector as a child process, or an
// engine running in this process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kb::testing {

using namespace std::chrono_literals;

// Writes to one descriptor and reads whole lines from another.
class LineChannel {
 public:
  LineChannel(int readFd, int writeFd) : in_(readFd), out_(writeFd) {}
  ~LineChannel();
  LineChannel(const LineChannel&) = delete;

  // Writes the bytes as they are (add the line feed yourself); false when the peer is gone.
  bool write(std::string_view bytes);
  // The next line without its line feed, or nothing when the limit passes or input ends.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = 10s);
  // True when the peer closed its end within the limit (what was still unread is dropped).
  bool readEOF(std::chrono::milliseconds limit = 10s);
  void closeWrite();
  void closeRead();

 private:
  int in_;
  int out_;
  std::string buffer_;
};

// The connector run with arguments; standard error goes to a file.
class Child {
 public:
  Child(const std::string& path, const std::vector<std::string>& args,
        const std::map<std::string, std::optional<std::string>>& env = {});
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;

  LineChannel& io() { return *io_; }
  // The exit status, -1 for a signal, nothing when it still runs after the limit.
  std::optional<int> wait(std::chrono::milliseconds limit = 10s);
  void signal(int sig);
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string errPath_;
  LineChannel* io_ = nullptr;
};

}  // namespace kb::testing
