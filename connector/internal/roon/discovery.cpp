/*
 * Finds a Core by sending one query from a socket on each local address and taking the first reply
 * that passes the checks. discover spawns a socketTask per interface; they share a discoveryRun,
 * which carries the query in and the address or a permission error out. Cancelling the derived
 * context closes the sockets, and discover returns only after the spawned tasks have ended.
 */
#include "roon/discovery.h"

#include <algorithm>
#include <cerrno>

#include "roon/sood.h"

namespace kb::roon {

// Has the errno form isTimeout looks for, so socketTask takes it as the moment to query again and
// not as a broken socket.
Error timeoutError() { return Error("i/o timeout", Error::Kind::System, ETIMEDOUT); }

bool isTimeout(const Error& e) { return e.is(Error::Kind::System) && e.sysErrno() == ETIMEDOUT; }

bool IsPermissionError(const Error& e) {
  return e.is(Error::Kind::System) && (e.sysErrno() == EACCES || e.sysErrno() == EPERM);
}

namespace {

// The IPv4 form of a sender, if it has one.
std::optional<IPv4> senderIPv4(const udpAddress& from) {
  IPv4 ip{};
  if (from.ip.size() == 4) {
    std::copy(from.ip.begin(), from.ip.end(), ip.begin());
  } else if (from.ip.size() == 16) {
    static const std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // Of the 16-byte addresses only ::ffff:a.b.c.d passes; its last four bytes are the IPv4
    // address.
    if (!std::equal(prefix, prefix + 12, from.ip.begin())) return std::nullopt;
    std::copy(from.ip.begin() + 12, from.ip.end(), ip.begin());
  } else {
    return std::nullopt;
  }
  return ip;
}

// Leading zeros are allowed: "09330" is the port 9330.
bool parsePort(const std::string& s, unsigned& port) {
  if (s.empty()) return false;
  unsigned n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // The cap keeps a long run of digits from wrapping round to a valid port: 99999999999 stops at
    // 100000 and is refused.
    n = std::min(n * 10 + static_cast<unsigned>(c - '0'), 100000u);
  }
  port = n;
  return n >= 1 && n <= 65535;
}

std::string dotted(const IPv4& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

// Everything the socket tasks of one call share; only one task runs at a time.
struct discoveryRun {
  // The timer never expires in practice; a wait on it ends when a finishing task cancels it.
  explicit discoveryRun(asio::any_io_executor ex) : finished(ex, asio::steady_timer::time_point::max()) {}
  std::string query, tid, coreID;
  Duration interval{};
  Latest<std::string> result;
  bool offered = false;
  // The permission report.
  bool sentNonLoopback = false;
  std::optional<Error> permission;
  int running = 0;
  asio::steady_timer finished;

  // Keeps the first permission error only. One complete send makes discover ignore it, since a
  // query did get out.
  void report(bool sent, const std::optional<Error>& err) {
    if (sent) sentNonLoopback = true;
    if (err && !permission && IsPermissionError(*err)) permission = *err;
  }
};

asio::awaitable<void> socketTask(Context::Ptr ctx, std::shared_ptr<discoveryRun> run,
                                 std::shared_ptr<discoverySocket> sock, discoveryInterface iface) {
  // Closing the socket is what wakes a read that is still pending when the context ends.
  auto closer = ctx->onDone([sock] { sock->Close(); });
  std::vector<udpAddress> destinations{{{kSOODGroup.begin(), kSOODGroup.end()}, kSOODPort}};
  if (iface.broadcast) destinations.push_back({{iface.broadcast->begin(), iface.broadcast->end()}, kSOODPort});
  std::vector<std::uint8_t> buffer(kSOODReceiveBuffer);
  std::span<const std::uint8_t> query(reinterpret_cast<const std::uint8_t*>(run->query.data()), run->query.size());
  MonoTime next = std::chrono::steady_clock::now();

  while (!ctx->done()) {
    if (std::chrono::steady_clock::now() >= next) {
      for (const auto& to : destinations) {
        auto n = co_await sock->WriteToUDP(query, to);
        // Checked before reporting, so an error caused by our own close isn't taken for a refused
        // send.
        if (ctx->done()) break;
        if (!iface.loopback()) {
          run->report(n.ok() && *n == query.size(), n.ok() ? std::nullopt : std::optional<Error>(n.error()));
        }
      }
      next = std::chrono::steady_clock::now() + run->interval;
    }
    // The read waits only until the next query is due. With the default budget of 5 seconds and
    // interval of 1, a silent socket sends at about 0, 1, 2, 3 and 4 seconds.
    if (ctx->done() || !sock->SetReadDeadline(next)) break;
    udpAddress from;
    auto n = co_await sock->ReadFromUDP(buffer, from);
    if (!n) {
      if (isTimeout(n.error())) continue;
      break;
    }
    if (ctx->done()) break;
    std::string_view packet(reinterpret_cast<const char*>(buffer.data()), *n);
    // A packet that fails the checks is dropped and the loop reads again with next unchanged, so
    // stray traffic doesn't delay the next query.
    if (auto address = discoveryResponse(packet, from, run->tid, run->coreID)) {
      if (!run->offered) {
        run->offered = true;
        run->result.put(*address);
      }
      break;
    }
  }
  ctx->removeOnDone(closer);
  sock->Close();
}

}  // namespace

std::optional<std::string> discoveryResponse(std::string_view packet, const udpAddress& from, std::string_view tid,
                                             std::string_view coreID) {
  auto props = parseSOOD(packet);
  if (!props) return std::nullopt;
  auto ip = senderIPv4(from);
  if (!ip || *ip == IPv4{0, 0, 0, 0} || ((*ip)[0] >= 224 && (*ip)[0] <= 239)) return std::nullopt;
  auto get = [&](const char* key) -> const std::string* {
    auto it = props->find(key);
    return it == props->end() ? nullptr : &it->second;
  };
  const std::string* gotTid = get("_tid");
  const std::string* service = get("service_id");
  const std::string* unique = get("unique_id");
  const std::string* httpPort = get("http_port");
  // The transaction ID ties a reply to this call's query; replies to other queries are dropped
  // here.
  if (!gotTid || *gotTid != tid) return std::nullopt;
  if (!service || *service != kRoonServiceID || !unique || unique->empty()) return std::nullopt;
  // An empty coreID accepts whichever Core answers.
  if (!coreID.empty() && *unique != coreID) return std::nullopt;
  unsigned port = 0;
  if (!httpPort || !parsePort(*httpPort, port)) return std::nullopt;
  // The port comes from the reply's http_port, not from the datagram's source port.
  return dotted(*ip) + ":" + std::to_string(port);
}

asio::awaitable<Result<std::string>> discover(Context::Ptr parent, std::string coreID,
                                              std::shared_ptr<discoveryNetwork> network, Duration budget,
                                              Duration interval, RandomSource random) {
  Context::Ptr ctx = parent->withTimeout(budget);
  auto ifaces = network->interfaces();
  if (!ifaces) co_return ifaces.error();
  auto tid = newTransactionID(random);
  if (!tid) co_return tid.error();

  auto ex = co_await asio::this_coro::executor;
  auto run = std::make_shared<discoveryRun>(ex);
  run->tid = *tid;
  run->query = soodQuery(*tid);
  run->coreID = coreID;
  run->interval = interval;

  for (const auto& iface : *ifaces) {
    if (ctx->done()) break;
    auto sock = network->listen(iface);
    if (!sock) {
      // A refused socket counts like a refused query, but on loopback it says nothing about
      // network access.
      if (!iface.loopback()) run->report(false, sock.error());
      continue;
    }
    ++run->running;
    // Runs however the task ended, even by an exception, so the count below still reaches zero.
    asio::co_spawn(ex, socketTask(ctx, run, *sock, iface), [run](std::exception_ptr) {
      --run->running;
      run->finished.cancel();
    });
  }

  co_await WaitFirst(ctx, run->result, std::nullopt);
  std::optional<std::string> address = run->result.take();
  // Sets off each task's closer. Without it the loop below would wait for sockets that are still
  // querying.
  ctx->cancel();
  // Each finishing task cancels the timer, so the count is checked again after every wake-up: with
  // three tasks left it may take three rounds.
  while (run->running > 0) {
    run->finished.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await run->finished.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (address) co_return *address;

  // The derived context ended by itself unless the caller's did.
  bool timedOut = !parent->done();
  // The permission error explains the silence only if the budget ran out; when the caller's
  // context ended, that context's error is returned instead.
  if (timedOut && !run->sentNonLoopback && run->permission) co_return *run->permission;
  if (parent->done()) co_return *parent->err();
  co_return Error::DeadlineExceeded();
}

asio::awaitable<Result<std::string>> Discover(Context::Ptr ctx, std::string coreID) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await discover(ctx, std::move(coreID), localDiscoveryNetwork(ex), kDiscoveryBudget);
}

}  // namespace kb::roon
