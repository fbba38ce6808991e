// A WebSocket client for one Roon connection. The Beast machinery stays in websocket.cpp.
//
// Deadlines work like socket deadlines: when one passes, the connection is closed and the
// pending operations fail. One reader and one writer may work at the same time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "base/async.h"
#include "base/clock.h"
#include "base/error.h"

namespace kb::roon {

class wsClient {
 public:
  // Dials ws://host/path (host is "name:port", IPv6 in brackets) within handshakeTimeout:
  // no proxy, no extra headers, no subprotocol, no compression.
  static asio::awaitable<Result<std::shared_ptr<wsClient>>> Dial(std::string host, std::string path,
                                                                 Duration handshakeTimeout);

  void SetReadLimit(std::size_t bytes);
  void SetReadDeadline(MonoTime deadline);
  // Runs for every pong that arrives while a read is pending.
  void OnPong(std::function<void()> handler);
  // One whole message (text or binary).
  asio::awaitable<Result<std::string>> Read();
  asio::awaitable<Status> WriteBinary(std::string message, MonoTime deadline);
  asio::awaitable<Status> Ping(MonoTime deadline);
  void Close();

  struct impl;
  explicit wsClient(std::shared_ptr<impl> p) : p_(std::move(p)) {}
  ~wsClient();

 private:
  std::shared_ptr<impl> p_;
};

}  // namespace kb::roon
