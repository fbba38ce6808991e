/*
 * Reads the descriptor on a separate thread, cuts the bytes into lines and passes each parsed
 * message to the event loop. lineSplitter owns the buffer: loop() drains whole lines with next(),
 * then asks space() for room, reads into it and commits the count. handOver posts an event to the
 * executor and blocks until next() on the loop side has taken it, with taken_ and closing_ guarded
 * by mu_. A parse error, an overlong line, a read error or the end of input is the last event.
 */
#include "desktop/reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "base/crypto.h"
#include "base/log.h"

namespace kb::desktop {

// Resumes at scanned_, so a long line arriving in many reads is searched once rather than from its
// start each time.
lineSplitter::Outcome lineSplitter::next(std::string& line) {
  auto begin = buf_.begin() + static_cast<std::ptrdiff_t>(start_);
  auto from = buf_.begin() + static_cast<std::ptrdiff_t>(scanned_);
  auto end = buf_.begin() + static_cast<std::ptrdiff_t>(len_);
  auto lf = std::find(from, end, '\n');
  if (lf == end) {
    scanned_ = len_;
    // The limit includes the line feed, so this many bytes without one can no longer become a
    // valid line.
    if (len_ - start_ >= kMaxLine) return Outcome::TooLong;
    return Outcome::NeedMore;
  }
  line.assign(begin, lf);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::size_t after = static_cast<std::size_t>(lf - buf_.begin()) + 1;
  // A line may hold the storage key: the buffer keeps no copy of what it handed out.
  crypto::Wipe(buf_.data() + start_, after - start_);
  start_ = scanned_ = after;
  return Outcome::Line;
}

lineSplitter::~lineSplitter() { crypto::Wipe(buf_); }

std::pair<char*, std::size_t> lineSplitter::space() {
  if (len_ == buf_.size() && start_ > 0) {
    // Move the unread part to the front before growing, leaving no copy of it behind.
    std::memmove(buf_.data(), buf_.data() + start_, len_ - start_);
    // With 4,096 bytes held and 4,000 of them returned, 96 move to the front and bytes 96 to 4,095
    // are wiped.
    crypto::Wipe(buf_.data() + (len_ - start_), start_);
    len_ -= start_;
    scanned_ -= start_;
    start_ = 0;
  }
  if (len_ == buf_.size() && buf_.size() < kMaxLine) {
    // Grown by hand: a resize would free the old buffer with its bytes in it.
    std::string bigger(std::min(buf_.size() * 2, kMaxLine), '\0');
    // Only the buffer's address changes here; start_, len_ and scanned_ are offsets and stay
    // valid.
    std::memcpy(bigger.data(), buf_.data(), len_);
    crypto::Wipe(buf_);
    buf_.swap(bigger);
  }
  return {buf_.data() + len_, buf_.size() - len_};
}

std::optional<std::string> lineSplitter::rest() {
  if (start_ == len_) return std::nullopt;
  std::string line(buf_.data() + start_, len_ - start_);
  if (line.back() == '\r') line.pop_back();
  crypto::Wipe(buf_.data() + start_, len_ - start_);
  start_ = scanned_ = len_;
  return line;
}

lineReader::lineReader(int fd, asio::any_io_executor executor)
    : fd_(fd), executor_(executor), inbox_(std::make_shared<Latest<readerEvent>>()) {
  if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
}

// The thread may be blocked in handOver or in poll, so both the condition variable and the pipe
// are signalled. The pipe is closed after the join because the thread still polls it until then.
lineReader::~lineReader() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  if (wake_[1] >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void lineReader::start() { thread_ = std::thread([this] { loop(); }); }

asio::awaitable<std::optional<readerEvent>> lineReader::next(Context::Ptr ctx) {
  auto wake = co_await WaitFirst(ctx, *inbox_, std::nullopt);
  if (wake != Wake::Value) co_return std::nullopt;
  auto event = inbox_->take();
  {
    std::lock_guard lock(mu_);
    taken_ = true;
  }
  cv_.notify_all();
  co_return event;
}

bool lineReader::handOver(readerEvent event) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return false;
    // Reset before the post: otherwise the loop could take the event first, and the reset would
    // erase that signal and leave the thread waiting.
    taken_ = false;
  }
  // The handler holds its own reference to the inbox, so it can still run after the reader is
  // gone.
  asio::post(executor_, [inbox = inbox_, event = std::move(event)]() mutable { inbox->put(std::move(event)); });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return taken_ || closing_; });
  return !closing_;
}

bool lineReader::waitReadable() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // let read report the problem
    // Closing wins over pending input. Any other wake-up, a hang-up included, goes to read, which
    // reports the end or the error.
    if (fds[1].revents) return false;
    return true;
  }
}

void lineReader::loop() {
  lineSplitter split;
  std::string line;
  auto deliver = [&](std::string& text) {
    auto m = ParseLine(text);
    // Earlier, longer lines were wiped when they were delivered: the current content is all there is.
    crypto::Wipe(text.data(), text.size());
    text.clear();
    if (!m) {
      handOver(kb::Status(m.error()));
      return false;
    }
    return handOver(std::move(*m));
  };
  for (;;) {
    auto outcome = split.next(line);
    if (outcome == lineSplitter::Outcome::Line) {
      if (!deliver(line)) return;
      continue;
    }
    if (outcome == lineSplitter::Outcome::TooLong) {
      handOver(kb::Status(Error(std::string(kLineTooLong))));
      return;
    }
    if (!waitReadable()) return;
    // Room is at least one byte here, since a full buffer of unread bytes has already ended as
    // TooLong. A read of zero bytes would look like the end of input.
    auto [at, room] = split.space();
    ssize_t n = ::read(fd_, at, room);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      handOver(kb::Status(Error::Sys(errno, "read", "desktop input")));
      return;
    }
    if (n == 0) {
      if (auto last = split.rest(); last && !deliver(*last)) return;
      handOver(kb::Status());
      return;
    }
    split.commit(static_cast<std::size_t>(n));
  }
}

}  // namespace kb::desktop
