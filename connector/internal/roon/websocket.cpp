/*
 * Wraps a Beast WebSocket stream in awaitable calls with deadlines. Dial resolves, connects and
 * shakes hands under a single timer and returns a client that shares its impl with running
 * operations. Later deadlines work by closing the socket, which makes the pending call return an
 * error. A deadline that passes therefore ends the whole connection, not just one call.
 */
#include "roon/websocket.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

namespace kb::roon {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct wsClient::impl : std::enable_shared_from_this<wsClient::impl> {
  explicit impl(asio::any_io_executor ex) : ws(ex), readTimer(ex), writeTimer(ex) {}

  websocket::stream<tcp::socket> ws;
  asio::steady_timer readTimer;
  asio::steady_timer writeTimer;
  std::function<void()> onPong;

  void closeSocket() {
    boost::system::error_code ec;
    ws.next_layer().close(ec);
  }

  // When the deadline passes the socket closes, which fails whatever is pending.
  void arm(asio::steady_timer& timer, MonoTime deadline) {
    // Setting a new expiry cancels the earlier wait, whose handler then gets an error and returns.
    // Re-arming thus replaces the deadline.
    timer.expires_at(deadline);
    // Held weakly, so a waiting timer does not keep the impl alive.
    std::weak_ptr<impl> weak = shared_from_this();
    timer.async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->closeSocket();
    });
  }
};

namespace {

Error failed(std::string_view what, const boost::system::error_code& ec) {
  return Error(std::string(what) + ": " + ec.message());
}

bool splitHost(const std::string& host, std::string& name, std::string& port) {
  // The last colon is taken because an IPv6 address has its own: "[::1]:80" gives the name "::1",
  // once the brackets are removed, and the port "80".
  std::size_t colon = host.rfind(':');
  if (colon == std::string::npos) return false;
  name = host.substr(0, colon);
  port = host.substr(colon + 1);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  return !name.empty() && !port.empty();
}

}  // namespace

// A suspended Read or write holds its own reference to the impl, so the socket must be closed here
// to make it finish.
wsClient::~wsClient() {
  if (p_) Close();
}

asio::awaitable<Result<std::shared_ptr<wsClient>>> wsClient::Dial(std::string host, std::string path,
                                                                  Duration handshakeTimeout) {
  auto ex = co_await asio::this_coro::executor;
  auto p = std::make_shared<impl>(ex);
  std::string name, port;
  if (!splitHost(host, name, port)) co_return Error("invalid WebSocket host");

  // One deadline covers resolving, connecting and the handshake.
  tcp::resolver resolver(ex);
  asio::steady_timer deadline(ex, handshakeTimeout);
  bool timedOut = false;
  deadline.async_wait([&, weak = std::weak_ptr<impl>(p)](const boost::system::error_code& ec) {
    // Must come before any use of the captured references: after a cancel this handler may run
    // when Dial has returned and its locals are gone.
    if (ec) return;
    timedOut = true;
    // Cancelling the resolver ends a pending lookup; closing the socket ends a pending connect or
    // handshake.
    resolver.cancel();
    if (auto self = weak.lock()) self->closeSocket();
  });

  boost::system::error_code ec;
  auto endpoints = co_await resolver.async_resolve(name, port, asio::redirect_error(asio::use_awaitable, ec));
  // Each step runs if ec is still clear, so the first failure skips the rest and is the one
  // reported.
  if (!ec) co_await asio::async_connect(p->ws.next_layer(), endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    p->ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    websocket::response_type response;
    co_await p->ws.async_handshake(response, host, path, asio::redirect_error(asio::use_awaitable, ec));
  }
  deadline.cancel();
  // Checked before ec, which after a time-out would show just an aborted operation.
  if (timedOut) co_return Error("WebSocket handshake timed out");
  if (ec) {
    p->closeSocket();
    co_return failed("WebSocket dial", ec);
  }
  p->ws.binary(true);
  p->ws.auto_fragment(false);
  std::weak_ptr<impl> weak = p;
  // Beast calls this while a read is in progress, so pongs are noticed during Read. The weak
  // pointer avoids a cycle, as the stream is part of the impl.
  p->ws.control_callback([weak](websocket::frame_type kind, beast::string_view) {
    auto self = weak.lock();
    if (self && kind == websocket::frame_type::pong && self->onPong) self->onPong();
  });
  co_return std::make_shared<wsClient>(p);
}

void wsClient::SetReadLimit(std::size_t bytes) { p_->ws.read_message_max(bytes); }

void wsClient::SetReadDeadline(MonoTime deadline) { p_->arm(p_->readTimer, deadline); }

void wsClient::OnPong(std::function<void()> handler) { p_->onPong = std::move(handler); }

asio::awaitable<Result<std::string>> wsClient::Read() {
  // A copy of the pointer keeps the stream alive while suspended, even if the wsClient is
  // destroyed meanwhile.
  auto p = p_;
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  co_await p->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failed("WebSocket read", ec);
  co_return beast::buffers_to_string(buffer.data());
}

// message is taken by value because the write refers to its bytes until it completes. WriteBinary
// and Ping share one writeTimer, so callers must await one before starting the other.
asio::awaitable<Status> wsClient::WriteBinary(std::string message, MonoTime deadline) {
  auto p = p_;
  p->arm(p->writeTimer, deadline);
  boost::system::error_code ec;
  co_await p->ws.async_write(asio::buffer(message), asio::redirect_error(asio::use_awaitable, ec));
  // Without this the deadline would still fire later and close a healthy connection.
  p->writeTimer.cancel();
  if (ec) co_return failed("WebSocket write", ec);
  co_return Status{};
}

asio::awaitable<Status> wsClient::Ping(MonoTime deadline) {
  auto p = p_;
  p->arm(p->writeTimer, deadline);
  boost::system::error_code ec;
  co_await p->ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
  p->writeTimer.cancel();
  if (ec) co_return failed("WebSocket ping", ec);
  co_return Status{};
}

// Drops the TCP connection without a WebSocket closing handshake. Calling it again is harmless, as
// happens when the destructor follows an explicit Close.
void wsClient::Close() {
  p_->readTimer.cancel();
  p_->writeTimer.cancel();
  p_->closeSocket();
}

}  // namespace kb::roon
