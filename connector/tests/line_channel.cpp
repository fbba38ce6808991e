/*
 * Starts a child process with its standard input and output on pipes and exchanges lines with it
 * under time limits. The Child constructor prepares pipes and environment, forks, and gives the
 * parent's two pipe ends to a LineChannel, which closes them. What readLine receives beyond one
 * line waits in buffer_ for the next call. Once the child is reaped its result stays in status_,
 * which wait, signal and the destructor check before they use the pid again.
 */
#include "line_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kb::testing {

LineChannel::~LineChannel() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

bool LineChannel::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(out_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> LineChannel::readLine(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The buffer is searched before the clock is read, so a line that has already arrived is
    // returned even with a limit of zero. If one read brings "a\nb\n", this call returns a and the
    // next returns b without polling.
    if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{in_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(in_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // An unfinished last line stays in buffer_ and is not returned.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool LineChannel::readEOF(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{in_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(in_, chunk, sizeof chunk);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return true;
  }
}

void LineChannel::closeRead() {
  if (in_ >= 0) ::close(in_);
  // -1 keeps the destructor from closing the number again, which may by then belong to another
  // descriptor.
  in_ = -1;
}

void LineChannel::closeWrite() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

Child::Child(const std::string& path, const std::vector<std::string>& args,
             const std::map<std::string, std::optional<std::string>>& env) {
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/kbchild-err-XXXXXX";
  int errFd = ::mkstemp(tmpl);
  if (errFd < 0) throw std::runtime_error("mkstemp");
  errPath_ = tmpl;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
  std::vector<std::string> envStore;
  // A name present in env drops the inherited entry, and the loop below adds it back only if it
  // has a value, so nullopt unsets it.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!env.count(kv.substr(0, kv.find('=')))) envStore.push_back(kv);
  }
  for (const auto& [k, v] : env) {
    if (v) envStore.push_back(k + "=" + *v);
  }
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Pointers are taken only once envStore is complete, because growing it could move the strings.
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // A crashed test must not leave its connector running.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(errFd, 2);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(errFd);
  ::close(in[0]);
  ::close(out[1]);
  io_ = new LineChannel(out[0], in[1]);
}

Child::~Child() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait(5s);
  }
  delete io_;
  ::unlink(errPath_.c_str());
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit with 3 gives 3 and death by SIGKILL gives -1; 127 also appears when execve failed.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void Child::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

std::string Child::err() const {
  std::ifstream f(errPath_);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace kb::testing
