// Test peers on threads of their own, and waiting for what they observe.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "testing/roon-core/core.h"

namespace kb::testing {

// Polls pred until it holds or the limit passes; true when it held.
template <class F>
bool Eventually(F pred, std::chrono::milliseconds limit = std::chrono::seconds(5),
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// A Roon Core substitute listening on 127.0.0.1 from a thread of its own. setup shapes its
// script before it starts; afterwards touch the Core only through call().
struct CoreThread {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
  rooncore::Core core{io.get_executor()};
  std::string host;  // "127.0.0.1:port"
  std::thread thread;

  explicit CoreThread(const std::function<void(rooncore::Script&)>& setup = {}) {
    if (setup) setup(core.script());
    if (!core.Start()) throw std::runtime_error("roon core substitute did not start");
    host = core.host();
    thread = std::thread([this] { io.run(); });
  }
  ~CoreThread() {
    boost::asio::post(io, [this] { core.Stop(); });
    work.reset();
    io.stop();
    thread.join();
  }
  CoreThread(const CoreThread&) = delete;

  // Runs f on the Core's thread and returns its result.
  template <class F>
  auto call(F f) {
    std::packaged_task<decltype(f())()> task(f);
    auto result = task.get_future();
    boost::asio::post(io, [&task] { task(); });
    return result.get();
  }
};

}  // namespace kb::testing
