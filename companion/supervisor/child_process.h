// ChildProcess: the connector's process, spawned with three pipes and watched through a pidfd.
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class QSocketNotifier;

namespace kb::supervisor {

// A started program with its three pipes and a descriptor that becomes readable when it ends. The parent's
// pipe ends are non-blocking and closed on exec; the child gets the other ends as 0, 1 and 2, default signal
// dispositions, an empty signal mask and a process group of its own. Signals go to that group, and when the
// child's end is collected the rest of the group is killed, so nothing the child started outlives it.
class ChildProcess {
 public:
  // Throws std::system_error when the pipes cannot be made or the program cannot be started.
  ChildProcess(const QString& program, const QStringList& arguments, const QStringList& environment);
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // False once the end of the process has been collected.
  bool running() const { return running_; }

  // The write end of the child's standard input; the caller owns it afterwards.
  int takeInput();
  int output() const { return output_; }
  int diagnostics() const { return diagnostics_; }

  // Callbacks on the thread that made the object when output, diagnostics are readable or the process ended.
  void watch(std::function<void()> outputReadable, std::function<void()> diagnosticsReadable,
             std::function<void()> ended);
  void stopWatchingOutput();
  void stopWatchingDiagnostics();
  void stopWatching();
  // Stops and resumes the readability callbacks (a reader over its budget waits for the next second).
  void setOutputPaused(bool paused);
  void setDiagnosticsPaused(bool paused);
  void closePipes();

  // Collects the end of the process if it has ended; true when it has.
  bool reap();
  // Waits for the end of the process and collects it.
  void waitForEnd();
  // Sends a signal to the process group unless the end has already been collected.
  void signal(int number);

 private:
  // Kills what is left of the group, then collects the ended process.
  void collect();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int input_ = -1;
  int output_ = -1;
  int diagnostics_ = -1;
  bool running_ = false;
  std::unique_ptr<QSocketNotifier> outputNotifier_;
  std::unique_ptr<QSocketNotifier> diagnosticsNotifier_;
  std::unique_ptr<QSocketNotifier> endNotifier_;
};

// The most one readChunk reads (its buffer is on the stack).
inline constexpr qsizetype kMostChunkBytes = 8192;

// One read of at most `limit` bytes (and at most kMostChunkBytes), repeated when interrupted: the bytes read (empty
// at end of file), or nothing when the read failed or would block.
std::optional<QByteArray> readChunk(int fd, qsizetype limit);

}  // namespace kb::supervisor
