/*
 * Builds each line in full before taking the mutex, then passes it to the installed sink, or to
 * standard error when the sink is empty. The mutex stays held during the sink call, so a sink must
 * not call Log or SetLogSink itself.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <utility>

namespace kb {

namespace {
std::mutex& sinkMutex() {
  static std::mutex mu;
  return mu;
}
LogSink& sink() {
  static LogSink s;
  return s;
}

void writeStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    // A signal that arrived before any byte was written: try again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

std::string LogPrefix(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void Log(std::string_view message) {
  std::string line = LogPrefix(std::time(nullptr));
  line += message;
  line += '\n';
  std::lock_guard lock(sinkMutex());
  if (sink()) {
    sink()(line);
  } else {
    writeStderr(line);
  }
}

LogSink SetLogSink(LogSink s) {
  std::lock_guard lock(sinkMutex());
  return std::exchange(sink(), std::move(s));
}

}  // namespace kb
