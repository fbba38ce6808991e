#include "testing/roon-core/core.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

namespace kb::rooncore {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct Core::connection : std::enable_shared_from_this<Core::connection> {
  explicit connection(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<tcp::socket> ws;
  std::deque<std::string> outbox;
  // True while a writer coroutine drains outbox; a WebSocket stream allows only one async_write at
  // a time.
  bool writing = false;
  // Cleared by Disconnect, a failed write or the end of serve; the read, park and write loops all
  // stop on it.
  bool open = true;
  std::string registerID;  // pending registration
  std::string zonesID;     // the zone subscription
};

Core::Core(asio::any_io_executor executor, Script script) : executor_(executor), script_(std::move(script)) {}

Core::~Core() { Stop(); }

// Each step runs only if the one before left ec clear, so the first failure is the one reported.
// Port 0 lets the system choose, and port() then gives the number bound.
Status Core::Start(std::uint16_t port) {
  boost::system::error_code ec;
  acceptor_ = std::make_unique<tcp::acceptor>(executor_);
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor_->open(ep.protocol(), ec);
  if (!ec) acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_->bind(ep, ec);
  if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("roon core: listen: " + ec.message());
  asio::co_spawn(executor_, acceptLoop(), asio::detached);
  return {};
}

// Closing the acceptor fails the pending accept, which ends acceptLoop.
void Core::Stop() {
  if (acceptor_) {
    boost::system::error_code ec;
    acceptor_->close(ec);
  }
  Disconnect();
}

std::uint16_t Core::port() const { return acceptor_ ? acceptor_->local_endpoint().port() : 0; }
std::string Core::host() const { return "127.0.0.1:" + std::to_string(port()); }
bool Core::connected() const { return current_ && current_->open; }

// Drops the socket without a WebSocket close handshake. Errors are ignored because the peer may be
// gone already; serve's own reference keeps the connection alive until its aborted read returns.
void Core::Disconnect() {
  if (!current_) return;
  current_->open = false;
  boost::system::error_code ec;
  current_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  current_->ws.next_layer().close(ec);
  current_.reset();
}

asio::awaitable<void> Core::acceptLoop() {
  while (acceptor_ && acceptor_->is_open()) {
    boost::system::error_code ec;
    tcp::socket s = co_await acceptor_->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto c = std::make_shared<connection>(std::move(s));
    // Spawned rather than awaited, so a new client can be accepted while an earlier one is still
    // being served.
    asio::co_spawn(executor_, serve(c), asio::detached);
  }
}

asio::awaitable<void> Core::serve(std::shared_ptr<connection> c) {
  boost::system::error_code ec;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  // The request is read by hand so that its target can be checked before the upgrade; async_accept
  // is then given the request already read.
  co_await http::async_read(c->ws.next_layer(), buffer, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  if (!websocket::is_upgrade(req) || req.target() != "/api") {
    http::response<http::string_body> res(http::status::not_found, req.version());
    res.body() = "not found";
    res.prepare_payload();
    co_await http::async_write(c->ws.next_layer(), res, asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  co_await c->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  c->ws.binary(true);
  Disconnect();  // one extension at a time
  // Set after Disconnect(), which would otherwise close this connection. Requests turned away
  // above never get here and leave the current one alone.
  current_ = c;
  ++connections_;
  while (c->open) {
    beast::flat_buffer message;
    co_await c->ws.async_read(message, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    auto f = DecodeFrame(beast::buffers_to_string(message.data()));
    if (!f) break;
    received_.push_back(*f);
    handle(*c, *f);
    if (script_.silentAfterSubscribe && !c->zonesID.empty()) {
      // Park without reading: no pongs go out, writes continue.
      asio::steady_timer park(executor_, asio::steady_timer::time_point::max());
      // Only open ends this wait, so it is polled every 20 ms; with no read pending, a peer that
      // leaves shows up only through a failed write.
      while (c->open) {
        park.expires_after(std::chrono::milliseconds(20));
        co_await park.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
  }
  c->open = false;
  // A newer connection may have taken the place already and must not be cleared.
  if (current_ == c) current_.reset();
}

// Frames leave in the order queued. The first call starts a writer, and calls made while it runs
// only add to outbox.
void Core::send(connection& c, std::string frame) {
  if (!c.open) return;
  c.outbox.push_back(std::move(frame));
  if (c.writing) return;
  c.writing = true;
  auto self = c.shared_from_this();  // keep the connection alive while writing
  // The lambda takes parameters instead of captures: parameters are copied into the coroutine
  // frame, while captures would vanish with the temporary lambda.
  asio::co_spawn(
      executor_,
      [](connection* conn, std::shared_ptr<connection> keep) -> asio::awaitable<void> {
        while (!conn->outbox.empty() && conn->open) {
          std::string next = std::move(conn->outbox.front());
          conn->outbox.pop_front();
          boost::system::error_code ec;
          co_await conn->ws.async_write(asio::buffer(next), asio::redirect_error(asio::use_awaitable, ec));
          // Ends the loop too, so frames still in outbox are not sent.
          if (ec) conn->open = false;
        }
        conn->writing = false;
      }(&c, self),
      asio::detached);
}

void Core::sendRegistered(connection& c) {
  boost::json::object body;
  // Lets the registration report another core id than the info reply, which uses coreID.
  body["core_id"] = script_.registeredCoreID.value_or(script_.coreID);
  body["display_name"] = "Roon Core Substitute";
  body["display_version"] = "2.0";
  body["token"] = script_.token;
  boost::json::array services;
  for (const auto& s : script_.services) services.emplace_back(s);
  body["provided_services"] = services;
  body["http_port"] = port();
  send(c, EncodeFrame("CONTINUE", "Registered", c.registerID, boost::json::serialize(body)));
}

// Without a register request there is no id to answer; the flag stays set, and handle sends
// Registered when the request comes.
void Core::Authorize() {
  script_.authorized = true;
  if (current_ && !current_->registerID.empty()) sendRegistered(*current_);
}

// Does nothing before a subscription. The body isn't stored, so a later subscription still starts
// from script_.zones.
void Core::ChangeZones(std::string body) {
  if (current_ && !current_->zonesID.empty())
    send(*current_, EncodeFrame("CONTINUE", "Changed", current_->zonesID, body));
}

void Core::Send(std::string frame) {
  if (current_) send(*current_, std::move(frame));
}

// Answers to the returned id collect in answers_. An id is used up even when nobody is connected
// and nothing is sent.
std::string Core::Request(std::string name, std::optional<std::string> body) {
  std::string id = std::to_string(nextRequestID_++);
  if (current_) send(*current_, EncodeFrame("REQUEST", name, id, body));
  return id;
}

void Core::handle(connection& c, const Frame& f) {
  if (f.verb != "REQUEST") {
    // An id may get several frames, such as CONTINUE and then COMPLETE, so they are kept in order
    // of arrival.
    answers_[f.id].push_back(f);
    return;
  }
  if (f.name == "com.roonlabs.registry:1/info") {
    boost::json::object body{
        {"core_id", script_.coreID}, {"display_name", "Roon Core Substitute"}, {"display_version", "2.0"}};
    send(c, EncodeFrame("COMPLETE", script_.infoName, f.id, boost::json::serialize(body)));
  } else if (f.name == "com.roonlabs.registry:1/register") {
    c.registerID = f.id;
    // Takes precedence over authorized: the registration ends here and no Registered follows.
    if (script_.registrationEnd) {
      send(c, EncodeFrame("COMPLETE", *script_.registrationEnd, f.id, std::nullopt));
      return;
    }
    // With pendingContinues at 2 and authorized set, the client sees Registering twice and then
    // Registered; unauthorized, it waits for Authorize.
    for (int i = 0; i < script_.pendingContinues; ++i) {
      send(c, EncodeFrame("CONTINUE", "Registering", f.id, std::nullopt));
    }
    if (script_.authorized) sendRegistered(c);
    if (script_.authorized && script_.registeredTwice) sendRegistered(c);
  } else if (f.name == "com.roonlabs.transport:2/subscribe_zones") {
    c.zonesID = f.id;
    send(c, EncodeFrame(script_.completeZones ? "COMPLETE" : "CONTINUE", "Subscribed", f.id, script_.zones));
  } else if (f.name == "com.roonlabs.image:1/get_image") {
    boost::system::error_code ec;
    auto v = boost::json::parse(f.body, ec);
    // Stays empty if the body isn't an object with a string image_key, and is then looked up like
    // any other key.
    std::string key;
    if (!ec && v.is_object() && v.as_object().contains("image_key") && v.at("image_key").is_string()) {
      key = v.at("image_key").as_string().c_str();
    }
    // No reply at all, so the request stays open on the client's side.
    if (script_.silentImages.contains(key)) return;
    auto it = script_.images.find(key);
    if (it == script_.images.end()) {
      send(c, EncodeFrame("COMPLETE", "NotFound", f.id, std::nullopt));
    } else {
      send(c, EncodeFrame("COMPLETE", "Success", f.id, it->second, script_.imageContentType));
    }
  } else {
    send(c, EncodeFrame("COMPLETE", "InvalidRequest", f.id, std::nullopt));
  }
}

// Checks pred before the deadline, so a condition that already holds succeeds even with a zero
// limit. Waiting on a timer lets the executor's other work run between checks.
asio::awaitable<bool> Core::WaitFor(std::function<bool()> pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  asio::steady_timer t(executor_);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) co_return false;
    t.expires_after(std::chrono::milliseconds(5));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return true;
}

}  // namespace kb::rooncore
