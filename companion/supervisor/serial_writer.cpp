#include "supervisor/serial_writer.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "storage/secret_bytes.h"

namespace kb::supervisor {

using storage::wipe;

PipeInput::PipeInput(int fd) : fd_(fd), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PipeInput::~PipeInput() {
  close();
  if (wake_ >= 0) ::close(wake_);
}

void PipeInput::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  const std::uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

PipeInput::Result PipeInput::write(const QByteArray& bytes) {
  qsizetype offset = 0;
  while (offset < bytes.size()) {
    int fd;
    ssize_t n;
    int error;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Result::closed;
      fd = fd_;
      n = ::write(fd, bytes.constData() + offset, std::size_t(bytes.size() - offset));
      error = errno;
    }
    if (n >= 0) {
      offset += n;
      continue;
    }
    if (error == EINTR) continue;
    if (error != EAGAIN) {
      if (error == EPIPE) {
        // The signal this thread blocked is pending now; take it so it never fires.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        const timespec zero{};
        sigtimedwait(&pipeSignal, nullptr, &zero);
      }
      return Result::failed;
    }
    // Full pipe: wait for room or for close(). A descriptor closed meanwhile is caught by the check above.
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_, POLLIN, 0}};
    poll(fds, 2, -1);
  }
  return Result::written;
}

SerialWriter::SerialWriter() : thread_([this] { run(); }) {}

SerialWriter::~SerialWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void SerialWriter::enqueue(std::shared_ptr<PipeInput> input, QByteArray bytes, std::function<void()> failed) {
  queued_ += bytes.size();
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back({std::move(input), std::move(bytes), std::move(failed)});
  }
  wake_.notify_one();
}

void SerialWriter::run() {
  // A reader that went away must fail the write, not kill the companion.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    const PipeInput::Result result = job.input->write(job.bytes);
    // Lines may carry the storage key.
    wipe(job.bytes.data(), std::size_t(job.bytes.size()));
    queued_ -= job.bytes.size();
    if (result == PipeInput::Result::failed && job.failed) job.failed();
  }
}

}  // namespace kb::supervisor
