#include "supervisor/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QSocketNotifier>
#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

namespace kb::supervisor {

namespace {

[[noreturn]] void fail(int error, const char* what) { throw std::system_error(error, std::generic_category(), what); }

// Descriptors 0 to 2 would be clobbered by the child's own dup2, so pipe ends never use them.
int aboveStandard(int fd) {
  if (fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int error = errno;
  close(fd);
  if (moved < 0) fail(error, "fcntl");
  return moved;
}

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) fail(errno, "pipe2");
    read = aboveStandard(fds[0]);
    write = aboveStandard(fds[1]);
  }
  ~Pipe() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
  }
  int take(int& end) {
    const int fd = end;
    end = -1;
    return fd;
  }
};

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::vector<char*> cStrings(std::vector<QByteArray>& storage) {
  std::vector<char*> pointers;
  for (auto& text : storage) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Notifiers are dropped from inside their own callbacks; they go once the callback has returned.
void discard(std::unique_ptr<QSocketNotifier>& notifier) {
  if (!notifier) return;
  notifier->setEnabled(false);
  notifier.release()->deleteLater();
}

}  // namespace

std::optional<QByteArray> readChunk(int fd, qsizetype limit) {
  // Read on the stack and kept at its size: most reads are one short answer, and a heap buffer of the limit
  // would be taken and given back every time.
  char buffer[kMostChunkBytes];
  ssize_t n;
  do {
    n = ::read(fd, buffer, std::size_t(std::min(kMostChunkBytes, limit)));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  return QByteArray(buffer, qsizetype(n));
}

ChildProcess::ChildProcess(const QString& program, const QStringList& arguments, const QStringList& environment) {
  Pipe in, out, err;

  std::vector<QByteArray> argStorage{program.toLocal8Bit()};
  for (const QString& argument : arguments) argStorage.push_back(argument.toLocal8Bit());
  std::vector<QByteArray> envStorage;
  for (const QString& variable : environment) envStorage.push_back(variable.toLocal8Bit());
  std::vector<char*> argv = cStrings(argStorage);
  std::vector<char*> envp = cStrings(envStorage);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, number);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // A process group of its own (its id is the child's), so whatever the child starts can be signalled with it.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  const int error = posix_spawn(&pid_, argStorage[0].constData(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) fail(error, "posix_spawn");
  running_ = true;

  pidfd_ = int(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) {
    const int openError = errno;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    running_ = false;
    fail(openError, "pidfd_open");
  }
  fcntl(pidfd_, F_SETFD, FD_CLOEXEC);

  input_ = in.take(in.write);
  output_ = out.take(out.read);
  diagnostics_ = err.take(err.read);
  // The child's ends close with the Pipe objects.
  setNonBlocking(input_);
  setNonBlocking(output_);
  setNonBlocking(diagnostics_);
}

ChildProcess::~ChildProcess() {
  stopWatching();
  closePipes();
  if (input_ >= 0) close(input_);
  if (running_) {
    // Never leave a child behind.
    ::kill(-pid_, SIGKILL);
    waitForEnd();
  }
  if (pidfd_ >= 0) close(pidfd_);
}

int ChildProcess::takeInput() {
  const int fd = input_;
  input_ = -1;
  return fd;
}

void ChildProcess::watch(std::function<void()> outputReadable, std::function<void()> diagnosticsReadable,
                         std::function<void()> ended) {
  outputNotifier_ = std::make_unique<QSocketNotifier>(output_, QSocketNotifier::Read);
  QObject::connect(outputNotifier_.get(), &QSocketNotifier::activated, outputNotifier_.get(),
                   std::move(outputReadable));
  diagnosticsNotifier_ = std::make_unique<QSocketNotifier>(diagnostics_, QSocketNotifier::Read);
  QObject::connect(diagnosticsNotifier_.get(), &QSocketNotifier::activated, diagnosticsNotifier_.get(),
                   std::move(diagnosticsReadable));
  endNotifier_ = std::make_unique<QSocketNotifier>(pidfd_, QSocketNotifier::Read);
  QObject::connect(endNotifier_.get(), &QSocketNotifier::activated, endNotifier_.get(), std::move(ended));
}

void ChildProcess::stopWatchingOutput() { discard(outputNotifier_); }

void ChildProcess::stopWatchingDiagnostics() { discard(diagnosticsNotifier_); }

void ChildProcess::stopWatching() {
  discard(outputNotifier_);
  discard(diagnosticsNotifier_);
  discard(endNotifier_);
}

void ChildProcess::closePipes() {
  stopWatchingOutput();
  stopWatchingDiagnostics();
  if (output_ >= 0) close(output_);
  if (diagnostics_ >= 0) close(diagnostics_);
  output_ = diagnostics_ = -1;
}

void ChildProcess::setOutputPaused(bool paused) {
  if (outputNotifier_) outputNotifier_->setEnabled(!paused);
}

void ChildProcess::setDiagnosticsPaused(bool paused) {
  if (diagnosticsNotifier_) diagnosticsNotifier_->setEnabled(!paused);
}

bool ChildProcess::reap() {
  if (!running_) return true;
  siginfo_t info{};
  int result;
  do {
    result = waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    running_ = false;  // collected elsewhere: its id may name something else now
    return true;
  }
  if (info.si_pid == 0) return false;
  collect();
  return true;
}

void ChildProcess::waitForEnd() {
  if (!running_) return;
  siginfo_t info{};
  int result;
  do {
    result = waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    running_ = false;
    return;
  }
  collect();
}

void ChildProcess::collect() {
  // Until its end is collected the child's id still names its group: what it started ends with it.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  running_ = false;
}

void ChildProcess::signal(int number) {
  // Until it is collected the process id cannot name another process or group.
  if (running_) ::kill(-pid_, number);
}

}  // namespace kb::supervisor
