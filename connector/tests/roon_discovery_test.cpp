// Discovery over a simulated network, and over real sockets only inside a private network
// namespace: SOOD must never reach the host's network.
#include <gtest/gtest.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstring>
#include <deque>

#include "config/store.h"
#include "roon/discovery.h"
#include "roon/session.h"
#include "roon/sood.h"
#include "testing/roon-core/core.h"

namespace kb::roon {
namespace {

using namespace std::chrono_literals;

udpAddress v4(IPv4 ip, std::uint16_t port) { return {{ip.begin(), ip.end()}, port}; }

// Turns its copy of the query into a reply by overwriting the type byte at index 5, the place
// where replyPacket has R, so that parseSOOD can read _tid back. A packet that does not parse
// gives an empty string.
std::string tidOf(std::string query) {
  query[5] = 'R';
  auto props = parseSOOD(query);
  return props.ok() ? (*props)["_tid"] : "";
}

std::string replyPacket(const std::map<std::string, std::string>& props) {
  // The length counts four letters, the byte 2 and R; the hex escape ends before R, which is not a
  // hex digit.
  std::string p("SOOD\x02R", 6);
  for (const auto& [k, v] : props) appendSOODProperty(p, k, &v);
  return p;
}

struct Sent {
  IPv4 from;
  udpAddress to;
};

class simNetwork;

// A socket held in memory. inbox_ queues packets, and wake_ serves both as the read deadline and
// as a wake-up call: deliver and Close cancel it, and the waiting read then looks again at closed,
// inbox_ and the clock to learn why it woke.
class simSocket : public discoverySocket {
 public:
  simSocket(asio::any_io_executor ex, simNetwork* net, discoveryInterface iface)
      : net_(net), iface_(iface), wake_(ex) {}
  void Close() override {
    closed = true;
    wake_.cancel();
  }
  Status SetReadDeadline(MonoTime deadline) override {
    if (closed) return Error("closed");
    deadline_ = deadline;
    return {};
  }
  asio::awaitable<Result<std::size_t>> ReadFromUDP(std::span<std::uint8_t> buffer, udpAddress& from) override;
  asio::awaitable<Result<std::size_t>> WriteToUDP(std::span<const std::uint8_t> data, const udpAddress& to) override;
  void deliver(std::string packet, udpAddress from) {
    inbox_.emplace_back(std::move(packet), std::move(from));
    wake_.cancel();
  }
  bool closed = false;

 private:
  // Not owned: the network holds its sockets by shared_ptr, so an owning pointer back would form a
  // cycle. The network must outlive any use of the socket.
  simNetwork* net_;
  discoveryInterface iface_;
  asio::steady_timer wake_;
  MonoTime deadline_ = MonoTime::max();
  std::deque<std::pair<std::string, udpAddress>> inbox_;
};

// Interfaces, send failures and a Core that answers queries as the test says.
class simNetwork : public discoveryNetwork {
 public:
  explicit simNetwork(asio::any_io_executor ex) : ex_(ex) {}
  Result<std::vector<discoveryInterface>> interfaces() override {
    if (interfacesError) return *interfacesError;
    return ifaces;
  }
  Result<std::shared_ptr<discoverySocket>> listen(const discoveryInterface& iface) override {
    if (listenError && listenError->first == iface.ip) return listenError->second;
    auto s = std::make_shared<simSocket>(ex_, this, iface);
    // The extra reference lets a test check closed after discovery has let go of its own.
    sockets.push_back(s);
    return std::shared_ptr<discoverySocket>(s);
  }

  std::vector<discoveryInterface> ifaces;
  std::optional<Error> interfacesError;
  std::optional<std::pair<IPv4, Error>> listenError;
  // A send from this interface to this destination fails with the error.
  std::function<std::optional<Error>(const discoveryInterface&, const udpAddress&)> sendError;
  // Replies (packet, sender) to a query sent from an interface.
  std::function<std::vector<std::pair<std::string, udpAddress>>(const std::string& query, const discoveryInterface&)> core;
  std::vector<Sent> sent;
  std::vector<std::shared_ptr<simSocket>> sockets;

 private:
  asio::any_io_executor ex_;
};

asio::awaitable<Result<std::size_t>> simSocket::ReadFromUDP(std::span<std::uint8_t> buffer, udpAddress& from) {
  while (true) {
    // Closing wins over queued packets, and a queued packet wins over an expired deadline.
    if (closed) co_return Error("use of closed network connection");
    if (!inbox_.empty()) {
      auto [packet, sender] = std::move(inbox_.front());
      inbox_.pop_front();
      // A packet longer than the buffer is cut and its rest is lost, as with a real datagram.
      std::size_t n = std::min(packet.size(), buffer.size());
      std::memcpy(buffer.data(), packet.data(), n);
      from = sender;
      co_return n;
    }
    if (std::chrono::steady_clock::now() >= deadline_) co_return timeoutError();
    // Expiry and cancellation both resume the loop; the error goes into ec instead of being
    // thrown, and the checks above decide what happened. The default deadline of max leaves only a
    // packet or Close to end the wait.
    wake_.expires_at(deadline_);
    boost::system::error_code ec;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<Result<std::size_t>> simSocket::WriteToUDP(std::span<const std::uint8_t> data, const udpAddress& to) {
  // Recorded before sendError is asked, so tests also see sends that were refused.
  net_->sent.push_back({iface_.ip, to});
  if (net_->sendError) {
    if (auto e = net_->sendError(iface_, to)) co_return *e;
  }
  if (net_->core) {
    // Replies land in the inbox of the sending socket before the send returns, once per send; a
    // query sent to two destinations is therefore answered twice.
    for (auto& [packet, sender] : net_->core(std::string(data.begin(), data.end()), iface_)) deliver(packet, sender);
  }
  co_return data.size();
}

// The second field is the broadcast address. Only kLAN has one, so it gets two sends per round,
// where the others get the multicast one alone.
const discoveryInterface kLoopback{{127, 0, 0, 1}, std::nullopt};
const discoveryInterface kLAN{{192, 168, 1, 10}, IPv4{192, 168, 1, 255}};
const discoveryInterface kWiFi{{10, 0, 0, 5}, std::nullopt};
const IPv4 kCoreIP{192, 168, 1, 20};

std::map<std::string, std::string> goodReply(const std::string& tid) {
  return {{"_tid", tid}, {"service_id", std::string(kRoonServiceID)}, {"unique_id", "core-a"}, {"http_port", "9330"}};
}

class DiscoveryTest : public ::testing::Test {
 protected:
  // Runs one discovery to its end: io.run returns when the coroutine has finished and no work is
  // left, so f.get does not wait. With the default interval of 1s and budget of 300ms the queries
  // go out in a single round.
  Result<std::string> run(std::string coreID, Duration budget = 300ms, Duration interval = 1s) {
    auto ctx = Context::Background(io.get_executor());
    auto f = asio::co_spawn(io, discover(ctx, coreID, net, budget, interval), asio::use_future);
    io.run();
    return f.get();
  }
  asio::io_context io;
  std::shared_ptr<simNetwork> net = std::make_shared<simNetwork>(io.get_executor());
};

TEST_F(DiscoveryTest, LoopbackOnlyTimesOutWithoutReporting) {
  net->ifaces = {kLoopback};
  net->sendError = [](auto&, auto&) { return Error::Sys(EACCES, "sendto"); };
  auto r = run("");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  ASSERT_EQ(net->sent.size(), 1u) << "multicast only: loopback has no broadcast";
  EXPECT_EQ(net->sent[0].from, kLoopback.ip);
  EXPECT_EQ(net->sent[0].to.ip, std::vector<std::uint8_t>({239, 255, 90, 90}));
  EXPECT_EQ(net->sent[0].to.port, 9003);
}

TEST_F(DiscoveryTest, SendsToGroupThenBroadcastAndRepeats) {
  net->ifaces = {kLAN, kWiFi};
  // Rounds are due at about 0, 100 and 200 ms within the 250 ms, which makes up to six LAN sends;
  // asking for four leaves room for a slow machine.
  auto r = run("", 250ms, 100ms);
  ASSERT_FALSE(r.ok());
  std::vector<std::vector<std::uint8_t>> fromLAN, fromWiFi;
  for (const auto& s : net->sent) (s.from == kLAN.ip ? fromLAN : fromWiFi).push_back(s.to.ip);
  ASSERT_GE(fromLAN.size(), 4u) << "two destinations, sent again after the interval";
  EXPECT_EQ(fromLAN[0], std::vector<std::uint8_t>({239, 255, 90, 90}));
  EXPECT_EQ(fromLAN[1], std::vector<std::uint8_t>({192, 168, 1, 255}));
  for (const auto& ip : fromWiFi) EXPECT_EQ(ip, std::vector<std::uint8_t>({239, 255, 90, 90}));
  for (const auto& s : net->sockets) EXPECT_TRUE(s->closed);
}

struct PermissionCase {
  const char* name;
  bool failGroup, failBroadcast;  // sends from the LAN address
  bool failListenWiFi;
  bool permission;
};

class DiscoveryPermission : public DiscoveryTest, public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(DiscoveryPermission, OnlyWhenNoNonLoopbackQueryWentOut) {
  const auto& c = GetParam();
  net->ifaces = {kLoopback, kLAN, kWiFi};
  net->sendError = [&](const discoveryInterface& iface, const udpAddress& to) -> std::optional<Error> {
    // Loopback always gets through, so allRefused shows that a loopback success does not hide the
    // refusals elsewhere.
    if (iface.loopback()) return std::nullopt;
    if (iface.ip != kLAN.ip) return std::nullopt;
    bool group = to.ip == std::vector<std::uint8_t>({239, 255, 90, 90});
    if ((group && c.failGroup) || (!group && c.failBroadcast)) return Error::Sys(EPERM, "sendto");
    return std::nullopt;
  };
  if (c.failListenWiFi) net->listenError = std::make_pair(kWiFi.ip, Error::Sys(EACCES, "bind"));
  auto r = run("");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(IsPermissionError(r.error()), c.permission) << r.error().message();
  if (!c.permission) {
    EXPECT_EQ(r.error().message(), "context deadline exceeded");
  }
}

// In wifiSends both LAN sends fail but the query from kWiFi goes out; in broadcastWent kWiFi
// cannot listen and the multicast fails, but the LAN broadcast goes out. One such success is
// enough for the result to be a timeout.
INSTANTIATE_TEST_SUITE_P(Cases, DiscoveryPermission,
                         ::testing::Values(PermissionCase{"allRefused", true, true, true, true},
                                           PermissionCase{"wifiSends", true, true, false, false},
                                           PermissionCase{"broadcastWent", true, false, true, false},
                                           PermissionCase{"nothingRefused", false, false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// change edits the good reply and its sender in place before the packet is built. An empty address
// means that the reply must be ignored.
struct ReplyCase {
  const char* name;
  std::string coreID;
  std::function<void(std::map<std::string, std::string>&, udpAddress&)> change;
  std::optional<std::string> address;
};

class DiscoveryReplies : public DiscoveryTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(DiscoveryReplies, JudgesTheReply) {
  const auto& c = GetParam();
  net->ifaces = {kLAN};
  net->core = [&](const std::string& query, const discoveryInterface&) {
    auto props = goodReply(tidOf(query));
    udpAddress from = v4(kCoreIP, 9003);
    c.change(props, from);
    return std::vector<std::pair<std::string, udpAddress>>{{replyPacket(props), from}};
  };
  auto r = run(c.coreID, 200ms);
  if (c.address) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, *c.address);
  } else {
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_EQ(r.error().message(), "context deadline exceeded");
  }
}

using Props = std::map<std::string, std::string>;
INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoveryReplies,
    ::testing::Values(
        ReplyCase{"good", "", [](Props&, udpAddress&) {}, "192.168.1.20:9330"},
        ReplyCase{"boundCore", "core-a", [](Props&, udpAddress&) {}, "192.168.1.20:9330"},
        ReplyCase{"otherCore", "core-b", [](Props&, udpAddress&) {}, std::nullopt},
        ReplyCase{"otherTid", "", [](Props& p, udpAddress&) { p["_tid"] = "00000000-0000-4000-8000-000000000000"; }, std::nullopt},
        ReplyCase{"noTid", "", [](Props& p, udpAddress&) { p.erase("_tid"); }, std::nullopt},
        ReplyCase{"otherService", "", [](Props& p, udpAddress&) { p["service_id"] = "x"; }, std::nullopt},
        ReplyCase{"emptyUniqueID", "", [](Props& p, udpAddress&) { p["unique_id"] = ""; }, std::nullopt},
        ReplyCase{"port0", "", [](Props& p, udpAddress&) { p["http_port"] = "0"; }, std::nullopt},
        ReplyCase{"port65536", "", [](Props& p, udpAddress&) { p["http_port"] = "65536"; }, std::nullopt},
        ReplyCase{"portText", "", [](Props& p, udpAddress&) { p["http_port"] = "http"; }, std::nullopt},
        ReplyCase{"port65535", "", [](Props& p, udpAddress&) { p["http_port"] = "65535"; }, "192.168.1.20:65535"},
        ReplyCase{"portLeadingZeros", "", [](Props& p, udpAddress&) { p["http_port"] = "009330"; }, "192.168.1.20:9330"},
        ReplyCase{"portLongOverflow", "", [](Props& p, udpAddress&) { p["http_port"] = "4294977626"; }, std::nullopt},
        ReplyCase{"ipv6Sender", "",
                  [](Props&, udpAddress& a) { a.ip = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}; },
                  std::nullopt},
        ReplyCase{"mappedSender", "",
                  [](Props&, udpAddress& a) { a.ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}; },
                  "10.1.2.3:9330"},
        ReplyCase{"unknownSender", "", [](Props&, udpAddress& a) { a.ip.clear(); }, std::nullopt},
        ReplyCase{"zeroSender", "", [](Props&, udpAddress& a) { a.ip = {0, 0, 0, 0}; }, std::nullopt},
        ReplyCase{"multicastSender", "", [](Props&, udpAddress& a) { a.ip = {239, 255, 90, 90}; }, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Both interfaces get an answer, under different ids, and with no coreID asked for either would
// do; the loopback reply, from the interface listed first, is expected to win long before the 5s
// budget ends.
TEST_F(DiscoveryTest, FirstAnswerWinsAndEverySocketCloses) {
  net->ifaces = {kLoopback, kLAN};
  net->core = [](const std::string& query, const discoveryInterface& iface) {
    auto props = goodReply(tidOf(query));
    props["unique_id"] = iface.loopback() ? "core-local" : "core-lan";
    udpAddress from = iface.loopback() ? v4({127, 0, 0, 1}, 9003) : v4(kCoreIP, 9003);
    return std::vector<std::pair<std::string, udpAddress>>{{replyPacket(props), from}};
  };
  auto r = run("", 5s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "127.0.0.1:9330");
  for (const auto& s : net->sockets) EXPECT_TRUE(s->closed);
}

TEST_F(DiscoveryTest, ErrorsBeforeAnySend) {
  net->interfacesError = Error("route: netlink failed");
  auto r = run("");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "route: netlink failed");

  net->interfacesError.reset();
  net->ifaces = {kLAN};
  auto ctx = Context::Background(io.get_executor());
  auto f = asio::co_spawn(io, discover(ctx, "", net, 1s, 1s, [](std::span<std::uint8_t>) { return Status(Error("no entropy")); }),
                          asio::use_future);
  // The first run left io stopped; without restart, run would return at once and f.get would wait
  // forever.
  io.restart();
  io.run();
  auto failed = f.get();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "no entropy");
  EXPECT_TRUE(net->sent.empty());
}

// The caller cancels after 50 ms of a 5s budget, and the message must tell this apart from a
// deadline that passed.
TEST_F(DiscoveryTest, CancellationOfTheCallerIsReported) {
  net->ifaces = {kLAN};
  auto ctx = Context::Background(io.get_executor());
  auto f = asio::co_spawn(io, discover(ctx, "", net, 5s), asio::use_future);
  asio::steady_timer t(io, 50ms);
  t.async_wait([&](auto) { ctx->cancel(); });
  io.run();
  auto r = f.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "context canceled");
}

// Real sockets inside a fresh network namespace with only loopback, where the SOOD
// responder of the substitute Core answers.

bool bringUpLoopback() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  rtentry route{};
  auto* dst = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
  auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
  dst->sin_family = mask->sin_family = AF_INET;
  dst->sin_addr.s_addr = htonl(0xE0000000);
  mask->sin_addr.s_addr = htonl(0xF0000000);
  route.rt_flags = RTF_UP;
  char dev[] = "lo";
  route.rt_dev = dev;
  ok = ok && (ioctl(fd, SIOCADDRT, &route) == 0 || errno == EEXIST);
  close(fd);
  return ok;
}

// Exit status for a namespace that could not be set up, distinct from the codes 10 to 15 of the
// test body and from 100 for a child killed by a signal.
constexpr int kSkip = 77;

// Runs io in slices of 10 ms so that busy and the limit are looked at between them. restart is
// needed because a slice that runs out of work leaves io stopped.
void runWhile(asio::io_context& io, const std::function<bool()>& busy, Duration limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (busy() && std::chrono::steady_clock::now() < end) {
    io.restart();
    io.run_for(10ms);
  }
}

// Runs body in a child inside its own network namespace; returns its exit status.
template <class F>
int inNetworkNamespace(F body) {
  pid_t pid = fork();
  if (pid == 0) {
    // Creating a network namespace alone needs privilege; without it, a new user namespace made in
    // the same call can supply it.
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) _exit(kSkip);
    if (!bringUpLoopback()) _exit(kSkip);
    // _exit ends the copy without running the parent's exit handlers or flushing its buffered
    // output a second time.
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Each early return has its own code, 10 to 15, because an expectation failing inside the child
// would not reach the parent's test result. io and its objects are made after the fork and belong
// to the child alone.
TEST(DiscoveryNamespace, FindsTheSubstituteAndTheLoopConnects) {
  int status = inNetworkNamespace([] {
    asio::io_context io;
    rooncore::Script script;
    script.coreID = "ns-core";
    script.zones = R"({"zones":[{"zone_id":"z1","display_name":"Den","state":"playing"}]})";
    rooncore::Core core(io.get_executor(), script);
    if (!core.Start()) return 10;
    rooncore::SoodResponder sood(io.get_executor(), "ns-core", core.port());
    if (!sood.Start("127.0.0.1")) return 11;

    auto ctx = Context::Background(io.get_executor());
    auto found = asio::co_spawn(io, Discover(ctx, "ns-core"), asio::use_future);
    runWhile(io, [&] { return found.wait_for(0s) != std::future_status::ready; }, 6s);
    auto address = found.get();
    if (!address.ok()) {
      std::fprintf(stderr, "discover: %s\n", address.error().message().c_str());
      return 12;
    }
    if (*address != core.host()) return 13;

    // The loop without a fixed host finds the Core itself and publishes its zones.
    auto store = config::Store::InMemory();
    bool published = false;
    asio::co_spawn(io, roon::Run(ctx, store, [&](std::vector<Zone> zones) {
      if (!zones.empty() && zones[0].Name == "Den") {
        published = true;
        ctx->cancel();
      }
    }), asio::detached);
    runWhile(io, [&] { return !published; }, 8s);
    if (!published) return 14;
    // Run must also have saved the id of the Core it found.
    return store->Get().CoreID == "ns-core" ? 0 : 15;
  });
  if (status == kSkip) GTEST_SKIP() << "network namespaces are not permitted here";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace kb::roon
