// Reads request lines from a file descriptor on a thread of its own and hands each parsed
// envelope to the event loop, one at a time: the thread waits until the loop has taken a
// message before it reads on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "base/async.h"
#include "base/context.h"
#include "desktop/protocol.h"

namespace kb::desktop {

// Splits a byte stream into lines: at most kMaxLine bytes including the line feed, a CR right
// before the line feed dropped, a last line without line feed taken at the end of input.
// Bytes it has handed out are wiped from its buffer, and so are buffers it outgrows.
class lineSplitter {
 public:
  lineSplitter() = default;
  lineSplitter(const lineSplitter&) = delete;
  ~lineSplitter();
  enum class Outcome { Line, NeedMore, TooLong };
  // Looks for the next whole line in what was fed so far.
  Outcome next(std::string& line);
  // Space to read into (grows the buffer by doubling up to the limit); empty when full.
  std::pair<char*, std::size_t> space();
  void commit(std::size_t n) { len_ += n; }
  // At the end of input: the unterminated rest, if any.
  std::optional<std::string> rest();
  std::size_t capacity() const { return buf_.size(); }
  // The whole buffer, read and unread (tests look for bytes left behind).
  std::string_view buffer() const { return buf_; }

 private:
  std::string buf_ = std::string(kFirstBuffer, '\0');
  std::size_t start_ = 0;    // first byte not yet returned
  std::size_t len_ = 0;      // bytes held
  std::size_t scanned_ = 0;  // bytes already searched for a line feed
};

// What the reader hands over: a message, or its final report (no error when input ended).
using readerEvent = std::variant<Message, kb::Status>;

class lineReader {
 public:
  lineReader(int fd, asio::any_io_executor executor);
  ~lineReader();  // stops and joins the thread
  lineReader(const lineReader&) = delete;

  void start();
  // The next message or report; nothing when ctx ended first.
  asio::awaitable<std::optional<readerEvent>> next(Context::Ptr ctx);

 private:
  void loop();
  // Hands one event to the loop and waits until it is taken; false when closing.
  bool handOver(readerEvent event);
  bool waitReadable();  // false when closing

  int fd_;
  int wake_[2] = {-1, -1};
  asio::any_io_executor executor_;
  std::shared_ptr<Latest<readerEvent>> inbox_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool taken_ = false;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace kb::desktop
