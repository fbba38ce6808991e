// The storage key must not linger in freed memory after "initialize": this program replaces the
// global allocation functions and looks into every block the connector's code gives back.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <cstring>
#include <future>
#include <new>
#include <thread>

#include "base/json.h"
#include "desktop/engine.h"
#include "desktop/reader.h"
#include "line_channel.h"
#include "process.h"

namespace {

std::atomic<bool> gWatching{false};
std::atomic<int> gFreedWithSecret{0};
char gNeedle[16];

// Counts a freed block that still holds the first 16 digits of the key.
void inspect(void* p) noexcept {
  if (p == nullptr || !gWatching.load(std::memory_order_relaxed)) return;
  std::size_t n = ::malloc_usable_size(p);
  if (::memmem(p, n, gNeedle, sizeof gNeedle) != nullptr) gFreedWithSecret.fetch_add(1);
}

void* allocate(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void operator delete(void* p) noexcept { inspect(p), std::free(p); }
void operator delete[](void* p) noexcept { inspect(p), std::free(p); }
void operator delete(void* p, std::size_t) noexcept { inspect(p), std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { inspect(p), std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { inspect(p), std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { inspect(p), std::free(p); }

namespace kb::desktop {
namespace {

using namespace std::chrono_literals;

const std::string kKeyHex = "3f9c2a7d5e1b8046c3d2e9f0a1b7c4d85e6f3a2b1c0d9e8f7a6b5c4d3e2f1a0b";

void watch(std::string_view hex) {
  std::memcpy(gNeedle, hex.data(), sizeof gNeedle);
  gFreedWithSecret = 0;
  gWatching = true;
}
int stopWatching() {
  gWatching = false;
  return gFreedWithSecret.load();
}

TEST(SecretMemory, TheHookSeesAFreedCopy) {
  // The check itself: a plain string holding the key is caught when it is freed.
  watch(kKeyHex);
  { std::string copy = "key " + kKeyHex; }
  EXPECT_GE(stopWatching(), 1);
}

TEST(SecretMemory, InitializeLeavesNoCopyOfTheKey) {
  testing::TempDir dir;
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  kb::testing::LineChannel channel(out[0], in[1]);

  // Made before watching: the test's own copies stay alive until the end.
  std::string padding(4008, 'p');  // a 4,050-byte line
  std::string first = R"({"v":1,"id":"s","type":"status","pad":")" + padding + "\"}\n";
  std::string both = first + R"({"v":1,"id":"i","type":"initialize","payload":{"storageKey":")" + kKeyHex + "\"}}\n";
  std::string big = R"({"v":1,"id":"b","type":"status","pad":")" + std::string(20000, 'q') + "\"}\n";
  std::vector<std::string> replies;

  watch(kKeyHex);
  {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    auto ctx = Context::Background(io.get_executor());
    std::promise<kb::Status> done;
    auto finished = done.get_future();
    asio::co_spawn(io, desktop::Run(ctx, dir.path(), in[0], out[1], Options{.defaultOrigin = "https://default.example"}),
                   [&done](std::exception_ptr, kb::Status st) { done.set_value(st); });
    std::thread loop([&io] { io.run(); });
    // The key line straddles the reader's first buffer, so it is moved to the front while half read;
    // the long line after it makes the buffer grow.
    ASSERT_TRUE(channel.write(both));
    for (int i = 0; i < 2; ++i) {
      auto r = channel.readLine(10s);
      ASSERT_TRUE(r);
      replies.push_back(*r);
    }
    ASSERT_TRUE(channel.write(big));
    auto r = channel.readLine(10s);
    ASSERT_TRUE(r);
    replies.push_back(*r);
    channel.closeWrite();
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(finished.get().ok());
    work.reset();
    loop.join();
  }
  EXPECT_EQ(stopWatching(), 0) << "freed blocks that still held the storage key";

  ASSERT_EQ(replies.size(), 3u);
  EXPECT_NE(replies[0].find(R"("code":"not_initialized")"), std::string::npos) << replies[0];
  EXPECT_NE(replies[1].find(R"("ok":true)"), std::string::npos) << replies[1];
  EXPECT_NE(replies[2].find(R"("ok":true)"), std::string::npos) << replies[2];
  ::close(in[0]);
  ::close(out[1]);
}

TEST(SecretMemory, SplitterKeepsNoCopyOfWhatItHandedOut) {
  // The live buffer: after the key line has been taken, no byte of it is left, also when it was
  // moved to the front of the buffer half read.
  lineSplitter s;
  std::string head(4050, 'h');
  std::string text = head + "\n{\"storageKey\":\"" + kKeyHex + "\"}\nrest";
  std::size_t fed = 0;
  std::vector<std::string> lines;
  std::string line;
  while (fed < text.size()) {
    auto [at, room] = s.space();
    std::size_t n = std::min(room, text.size() - fed);
    std::memcpy(at, text.data() + fed, n);
    s.commit(n);
    fed += n;
    while (s.next(line) == lineSplitter::Outcome::Line) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(kKeyHex), std::string::npos);
  EXPECT_EQ(s.buffer().find(kKeyHex.substr(0, 16)), std::string::npos);
  EXPECT_EQ(s.buffer().find(kKeyHex.substr(48)), std::string::npos);
  EXPECT_EQ(s.rest(), "rest");
}

}  // namespace
}  // namespace kb::desktop
