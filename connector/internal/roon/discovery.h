// Finding a Roon Core by SOOD queries from every local IPv4 address.
//
// The network is reached only through discoveryNetwork / discoverySocket so that tests can
// put a simulated network in its place. Never run the real network from a test on the host:
// it multicasts and broadcasts on every interface.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace kb::roon {

using IPv4 = std::array<std::uint8_t, 4>;

struct discoveryInterface {
  IPv4 ip{};
  std::optional<IPv4> broadcast;
  bool loopback() const { return ip[0] == 127; }
};

// A datagram's peer: ip is 4 bytes, 16 bytes (IPv6, possibly IPv4-mapped) or empty when unknown.
struct udpAddress {
  std::vector<std::uint8_t> ip;
  std::uint16_t port = 0;
};

class discoverySocket {
 public:
  virtual ~discoverySocket() = default;
  // Idempotent; a pending read ends with an error.
  virtual void Close() = 0;
  // Fails with a time-out error (isTimeout) when the read deadline passes first.
  virtual asio::awaitable<Result<std::size_t>> ReadFromUDP(std::span<std::uint8_t> buffer, udpAddress& from) = 0;
  virtual Status SetReadDeadline(MonoTime deadline) = 0;
  virtual asio::awaitable<Result<std::size_t>> WriteToUDP(std::span<const std::uint8_t> data, const udpAddress& to) = 0;
};

class discoveryNetwork {
 public:
  virtual ~discoveryNetwork() = default;
  virtual Result<std::vector<discoveryInterface>> interfaces() = 0;
  virtual Result<std::shared_ptr<discoverySocket>> listen(const discoveryInterface& iface) = 0;
};

// The machine's interfaces and UDP sockets.
std::shared_ptr<discoveryNetwork> localDiscoveryNetwork(asio::any_io_executor executor);

inline constexpr IPv4 kSOODGroup{239, 255, 90, 90};
inline constexpr std::uint16_t kSOODPort = 9003;
inline constexpr std::size_t kSOODReceiveBuffer = 65535;
inline constexpr std::chrono::seconds kDiscoveryBudget{5};
inline constexpr std::chrono::seconds kQueryInterval{1};

// The error a socket read gives when its deadline passes.
Error timeoutError();
bool isTimeout(const Error& e);
// True when the error means the system refused access (EACCES, EPERM).
bool IsPermissionError(const Error& e);

// "ip:port" of the Core when the reply answers query tid and passes every check.
std::optional<std::string> discoveryResponse(std::string_view packet, const udpAddress& from, std::string_view tid,
                                             std::string_view coreID);

// Returns the first Core's "ip:port". Without an answer: the permission error when no
// non-loopback query went out and one was refused, otherwise the context's error.
// interval (between queries on one socket) and random are seams for tests.
asio::awaitable<Result<std::string>> discover(Context::Ptr ctx, std::string coreID,
                                              std::shared_ptr<discoveryNetwork> network, Duration budget,
                                              Duration interval = kQueryInterval,
                                              RandomSource random = SecureRandom);

// discover with the real network and a 5-second budget.
asio::awaitable<Result<std::string>> Discover(Context::Ptr ctx, std::string coreID);

}  // namespace kb::roon
