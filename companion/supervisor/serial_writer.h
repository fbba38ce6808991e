// PipeInput and SerialWriter: writes to the child's input, in order, on one writer thread.
#pragma once

#include <QByteArray>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kb::supervisor {

// The write end of a child's input, shared between the main thread, which may close it at any time, and the
// writer thread, which may be waiting for room in the pipe. Closing wakes a waiting write; the descriptor is
// never used after it was closed.
class PipeInput {
 public:
  enum class Result { written, failed, closed };

  explicit PipeInput(int fd);  // takes a non-blocking descriptor
  ~PipeInput();

  Result write(const QByteArray& bytes);
  void close();

 private:
  std::mutex mutex_;
  int fd_;
  int wake_;
  bool closed_ = false;
};

// One thread that performs writes one after another, in the order they were queued.
class SerialWriter {
 public:
  SerialWriter();
  ~SerialWriter();  // finishes what is queued; writes to closed inputs end at once

  // `failed` runs on the writer thread when the write fails (not when the input was closed meanwhile).
  void enqueue(std::shared_ptr<PipeInput> input, QByteArray bytes, std::function<void()> failed);
  // Bytes queued and not yet written (the write in progress included).
  qint64 queuedBytes() const { return queued_; }

 private:
  struct Job {
    std::shared_ptr<PipeInput> input;
    QByteArray bytes;
    std::function<void()> failed;
  };
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::atomic<qint64> queued_{0};
  std::thread thread_;
};

}  // namespace kb::supervisor
