// The machine's own discovery network: getifaddrs and IPv4 UDP sockets.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "roon/discovery.h"

namespace kb::roon {

namespace {

using udp = asio::ip::udp;

// System errors keep their errno, which IsPermissionError needs to tell a refusal from other
// failures. Numbers from other categories aren't errno values, so only their text is kept.
Error fromCode(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::asio::error::get_system_category()) {
    return Error(ec.message(), Error::Kind::System, ec.value());
  }
  return Error(ec.message());
}

std::optional<IPv4> ipv4Of(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  IPv4 ip{};
  if (sa->sa_family == AF_INET) {
    std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(a6)) return std::nullopt;
    std::memcpy(ip.data(), a6->s6_addr + 12, 4);
    return ip;
  }
  return std::nullopt;
}

// A UDP socket whose reads race against a timer. Both the timer and the deadline belong to the
// socket, so only one read may be pending at a time.
class localSocket : public discoverySocket {
 public:
  localSocket(udp::socket sock) : sock_(std::move(sock)), timer_(sock_.get_executor()) {}

  void Close() override {
    // The error is ignored, so closing twice does no harm.
    boost::system::error_code ec;
    sock_.close(ec);
  }

  Status SetReadDeadline(MonoTime deadline) override {
    if (!sock_.is_open()) return Error("use of closed network connection");
    // Only stored: it applies to the next read and doesn't shorten one already waiting.
    deadline_ = deadline;
    return {};
  }

  asio::awaitable<Result<std::size_t>> ReadFromUDP(std::span<std::uint8_t> buffer, udpAddress& from) override {
    if (!sock_.is_open()) co_return Error("use of closed network connection");
    udp::endpoint peer;
    timer_.expires_at(deadline_);
    // Whichever finishes first cancels the other, and the group completes only when both have
    // ended, so nothing still refers to buffer or peer afterwards.
    auto [order, ec, n, timerEc] =
        co_await asio::experimental::make_parallel_group(
            sock_.async_receive_from(asio::buffer(buffer.data(), buffer.size()), peer, asio::deferred),
            timer_.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // order[0] is the index of the first to finish: 0 for the receive, 1 for the timer. This comes
    // before the check of ec, because a cancelled receive also sets ec, and that error would end
    // socketTask instead of making it query again.
    if (order[0] == 1) co_return timeoutError();
    if (ec) co_return fromCode(ec);
    if (peer.address().is_v4()) {
      auto b = peer.address().to_v4().to_bytes();
      from.ip.assign(b.begin(), b.end());
    } else {
      auto b = peer.address().to_v6().to_bytes();
      from.ip.assign(b.begin(), b.end());
    }
    from.port = peer.port();
    co_return n;
  }

  asio::awaitable<Result<std::size_t>> WriteToUDP(std::span<const std::uint8_t> data, const udpAddress& to) override {
    // The socket is opened for IPv4, so other address lengths can't be sent to.
    if (to.ip.size() != 4) co_return Error("invalid destination");
    asio::ip::address_v4::bytes_type b;
    std::copy(to.ip.begin(), to.ip.end(), b.begin());
    boost::system::error_code ec;
    std::size_t n = co_await sock_.async_send_to(asio::buffer(data.data(), data.size()),
                                                 udp::endpoint(asio::ip::address_v4(b), to.port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fromCode(ec);
    co_return n;
  }

 private:
  udp::socket sock_;
  asio::steady_timer timer_;
  // Until a deadline is set, a read waits without a limit.
  MonoTime deadline_ = MonoTime::max();
};

class localNetwork : public discoveryNetwork {
 public:
  explicit localNetwork(asio::any_io_executor ex) : ex_(ex) {}

  // getifaddrs lists one entry per address, so an interface with two IPv4 addresses appears twice
  // and gets a socket for each.
  Result<std::vector<discoveryInterface>> interfaces() override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return Error::Sys(errno, "getifaddrs");
    std::vector<discoveryInterface> out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!(a->ifa_flags & IFF_UP)) continue;
      auto ip = ipv4Of(a->ifa_addr);
      if (!ip || *ip == IPv4{0, 0, 0, 0}) continue;
      discoveryInterface iface{*ip, std::nullopt};
      // An IPv4 netmask is needed to work out the broadcast address; without one, only the
      // multicast group is queried from this address.
      if ((a->ifa_flags & IFF_BROADCAST) && a->ifa_netmask && a->ifa_netmask->sa_family == AF_INET) {
        IPv4 mask{};
        std::memcpy(mask.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr, 4);
        IPv4 b{};
        for (int i = 0; i < 4; ++i) b[i] = (*ip)[i] | static_cast<std::uint8_t>(~mask[i]);
        iface.broadcast = b;
      }
      out.push_back(iface);
    }
    freeifaddrs(list);
    return out;
  }

  Result<std::shared_ptr<discoverySocket>> listen(const discoveryInterface& iface) override {
    udp::socket sock(ex_);
    boost::system::error_code ec;
    auto address = asio::ip::address_v4(iface.ip);
    sock.open(udp::v4(), ec);
    // Port 0 lets the system pick a free port. Binding to the interface's own address makes it the
    // source of the queries, so replies come back to this socket.
    if (!ec) sock.bind(udp::endpoint(address, 0), ec);
    // Without this the system's routing would choose the interface for multicast, and several
    // sockets could send through the same one.
    if (!ec) sock.set_option(asio::ip::multicast::outbound_interface(address), ec);
    // One hop keeps the multicast query on the local network.
    if (!ec) sock.set_option(asio::ip::multicast::hops(1), ec);
    // The system refuses sends to a broadcast address unless this is set. Each step runs only if
    // the ones before it succeeded, so ec holds the first failure.
    if (!ec) sock.set_option(asio::socket_base::broadcast(true), ec);
    if (ec) {
      boost::system::error_code ignored;
      sock.close(ignored);
      return fromCode(ec);
    }
    return std::shared_ptr<discoverySocket>(std::make_shared<localSocket>(std::move(sock)));
  }

 private:
  asio::any_io_executor ex_;
};

}  // namespace

std::shared_ptr<discoveryNetwork> localDiscoveryNetwork(asio::any_io_executor executor) {
  return std::make_shared<localNetwork>(executor);
}

}  // namespace kb::roon
