/*
 * Feeds queued lines into a child's input pipe without blocking the calling thread. A line is
 * written at once if nothing is ahead of it; when the pipe is full, draining stops and a one-shot
 * callback resumes it at the saved offset. Closing the input fires that callback too, so lines for
 * a closed pipe are discarded instead of waiting forever.
 */
#include "supervisor/serial_writer.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

#include "storage/secret_bytes.h"

namespace kb::supervisor {

using storage::wipe;

PipeInput::PipeInput(int fd) : fd_(fd) {}

PipeInput::~PipeInput() {
  room_.reset();
  if (fd_ >= 0) ::close(fd_);
}

void PipeInput::close() {
  if (fd_ < 0) return;
  // The notifier goes before its descriptor.
  room_.reset();
  ::close(fd_);
  fd_ = -1;
  // The descriptor is already -1 here, so a resumed drain gets `closed`; the exchange empties
  // `ready_` first because the callback may register another.
  if (ready_) std::exchange(ready_, {})();
}

PipeInput::Result PipeInput::write(const QByteArray& bytes, qsizetype& offset) {
  while (offset < bytes.size()) {
    if (fd_ < 0) return Result::closed;
    const ssize_t n = ::write(fd_, bytes.constData() + offset, std::size_t(bytes.size() - offset));
    if (n >= 0) {
      offset += n;
    } else if (errno == EAGAIN) {
      // `offset` keeps the progress: if 60 of 100 bytes fitted, the next call starts at byte 60.
      return Result::full;
    } else if (errno != EINTR) {
      return Result::failed;
    }
  }
  return Result::written;
}

void PipeInput::whenWritable(std::function<void()> ready) {
  if (fd_ < 0) {
    ready();
    return;
  }
  ready_ = std::move(ready);
  if (!room_) {
    room_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Write);
    QObject::connect(room_.get(), &QSocketNotifier::activated, room_.get(), [this] {
      // A write notifier keeps firing while the pipe has room, so it stays off until someone waits
      // again.
      room_->setEnabled(false);
      if (ready_) std::exchange(ready_, {})();
    });
  }
  room_->setEnabled(true);
}

SerialWriter::SerialWriter() {
  // A reader that went away must fail the write (EPIPE), not kill the companion. Children get the default back
  // when they are spawned.
  signal(SIGPIPE, SIG_IGN);
}

SerialWriter::~SerialWriter() {
  *alive_ = false;
  for (Job& job : jobs_) wipe(job.bytes.data(), std::size_t(job.bytes.size()));
}

void SerialWriter::enqueue(std::shared_ptr<PipeInput> input, QByteArray bytes, std::function<void()> failed) {
  queued_ += bytes.size();
  jobs_.push_back({std::move(input), std::move(bytes), std::move(failed)});
  // A line behind one that waits for room waits with it.
  if (jobs_.size() == 1) drain();
}

void SerialWriter::drain() {
  // A `failed` callback may enqueue; the outer loop then picks up that line.
  if (draining_) return;
  draining_ = true;
  while (!jobs_.empty()) {
    Job& job = jobs_.front();
    const PipeInput::Result result = job.input->write(job.bytes, offset_);
    if (result == PipeInput::Result::full) {
      draining_ = false;
      std::weak_ptr<bool> alive = alive_;
      job.input->whenWritable([this, alive] {
        if (alive.lock()) drain();
      });
      return;
    }
    // Moved out first, since finishFront() destroys the job.
    std::function<void()> failed = result == PipeInput::Result::failed ? std::move(job.failed) : nullptr;
    finishFront();
    if (failed) failed();
  }
  draining_ = false;
}

void SerialWriter::finishFront() {
  Job& job = jobs_.front();
  // Lines may carry the storage key.
  wipe(job.bytes.data(), std::size_t(job.bytes.size()));
  queued_ -= job.bytes.size();
  offset_ = 0;
  jobs_.pop_front();
}

}  // namespace kb::supervisor
