/*
 * Answers SOOD discovery queries over UDP multicast, so that a client can find a Core's id and
 * HTTP port. Start() prepares the socket and spawns loop(), which parses each datagram with
 * queryProperties, skips those for other services, and builds a reply with property(). The parser
 * and the writer use the same property layout. Closing the socket makes the pending receive fail,
 * which ends the loop.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "testing/roon-core/core.h"

namespace kb::rooncore {

using udp = asio::ip::udp;

namespace {

constexpr std::string_view kServiceID = "00720724-5143-4a9b-abac-0e50cba674bb";

// After the six header bytes come properties: one byte of key length, the key, two bytes of value
// length with the high byte first, the value. A truncated property or an empty key rejects the
// whole datagram; a repeated key keeps its last value.
std::optional<std::map<std::string, std::string>> queryProperties(std::string_view p) {
  if (p.size() < 6 || p.substr(0, 4) != "SOOD" || p[4] != 2 || p[5] != 'Q') return std::nullopt;
  std::map<std::string, std::string> props;
  std::size_t i = 6;
  while (i < p.size()) {
    std::size_t k = static_cast<unsigned char>(p[i++]);
    // The 2 covers the value length, so the reads of p[i] and p[i + 1] below stay inside the
    // datagram.
    if (k == 0 || i + k + 2 > p.size()) return std::nullopt;
    std::string key(p.substr(i, k));
    i += k;
    std::size_t v = static_cast<std::size_t>(static_cast<unsigned char>(p[i])) << 8 | static_cast<unsigned char>(p[i + 1]);
    i += 2;
    // The length 0xFFFF is read as an empty value, with no value bytes following.
    if (v == 0xFFFF) v = 0;
    if (i + v > p.size()) return std::nullopt;
    props[key] = std::string(p.substr(i, v));
    i += v;
  }
  return props;
}

// The key must be shorter than 256 bytes and the value shorter than 65536 to fit their length
// fields. A value of 300 bytes is written with length bytes 1 and 44.
void property(std::string& out, std::string_view key, std::string_view value) {
  out += static_cast<char>(key.size());
  out += key;
  out += static_cast<char>(value.size() >> 8);
  out += static_cast<char>(value.size() & 0xFF);
  out += value;
}

}  // namespace

struct SoodResponder::impl {
  explicit impl(asio::any_io_executor ex) : sock(ex) {}
  udp::socket sock;
};

SoodResponder::SoodResponder(asio::any_io_executor executor, std::string coreID, std::uint16_t httpPort)
    : p_(std::make_unique<impl>(executor)), coreID_(std::move(coreID)), httpPort_(httpPort) {}

SoodResponder::~SoodResponder() {
  boost::system::error_code ec;
  p_->sock.close(ec);
}

Status SoodResponder::Start(const std::string& interfaceAddress) {
  boost::system::error_code ec;
  auto iface = asio::ip::make_address_v4(interfaceAddress, ec);
  // Each step runs only while ec is clear, so the first failure skips the rest and is the one
  // reported.
  if (!ec) p_->sock.open(udp::v4(), ec);
  if (!ec) p_->sock.set_option(udp::socket::reuse_address(true), ec);
  if (!ec) p_->sock.bind(udp::endpoint(asio::ip::address_v4::any(), 9003), ec);
  if (!ec) p_->sock.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4("239.255.90.90"), iface), ec);
  if (ec) return Error("sood responder: " + ec.message());
  asio::co_spawn(p_->sock.get_executor(), loop(), asio::detached);
  return {};
}

asio::awaitable<void> SoodResponder::loop() {
  std::vector<char> buffer(65535);
  while (p_->sock.is_open()) {
    udp::endpoint from;
    boost::system::error_code ec;
    std::size_t n = co_await p_->sock.async_receive_from(asio::buffer(buffer), from,
                                                         asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto props = queryProperties(std::string_view(buffer.data(), n));
    // A missing property reads as an empty string here, so such a query is skipped too.
    if (!props || (*props)["query_service_id"] != kServiceID) continue;
    std::string reply("SOOD\x02R", 6);
    property(reply, "service_id", kServiceID);
    property(reply, "unique_id", coreID_);
    property(reply, "name", "Roon Core Substitute");
    property(reply, "display_version", "2.0");
    property(reply, "http_port", std::to_string(httpPort_));
    // The query's _tid is echoed so the sender can match the reply to it; without one, the value
    // is empty.
    property(reply, "_tid", (*props)["_tid"]);
    co_await p_->sock.async_send_to(asio::buffer(reply), from, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) ++answered_;
  }
}

}  // namespace kb::rooncore
