// PipeInput and SerialWriter: writes to the child's input, in order, from the main thread without blocking it.
#pragma once

#include <QByteArray>
#include <deque>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace kb::supervisor {

// The write end of a child's input: non-blocking writes, and a wait for room that ends with the input's close.
// The descriptor is never used after it was closed.
class PipeInput {
 public:
  enum class Result { written, full, failed, closed };

  explicit PipeInput(int fd);  // takes a non-blocking descriptor
  ~PipeInput();
  PipeInput(const PipeInput&) = delete;
  PipeInput& operator=(const PipeInput&) = delete;

  // Writes what the pipe takes now of `bytes` from `offset` on, and moves `offset` along.
  Result write(const QByteArray& bytes, qsizetype& offset);
  // `ready` runs once, on this thread, when the pipe has room again or the input is closed.
  void whenWritable(std::function<void()> ready);
  void close();

 private:
  int fd_;
  std::unique_ptr<QSocketNotifier> room_;
  std::function<void()> ready_;
};

// Writes lines one after another in the order they were queued: at once while the pipe takes them, else when it
// has room again. No thread of its own: the pipe is nearly always empty, and a thread would only wait.
class SerialWriter {
 public:
  SerialWriter();
  ~SerialWriter();  // what is still queued is dropped, wiped

  // `failed` runs when the write fails (not when the input was closed meanwhile), from inside enqueue() at the
  // earliest, so callers defer what it does.
  void enqueue(std::shared_ptr<PipeInput> input, QByteArray bytes, std::function<void()> failed);
  // Bytes queued and not yet written (the line in progress whole).
  qint64 queuedBytes() const { return queued_; }

 private:
  struct Job {
    std::shared_ptr<PipeInput> input;
    QByteArray bytes;
    std::function<void()> failed;
  };
  void drain();
  void finishFront();

  std::deque<Job> jobs_;
  qsizetype offset_ = 0;  // written of the first job
  qint64 queued_ = 0;
  bool draining_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kb::supervisor
