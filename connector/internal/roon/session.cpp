/*
 * Keeps a registered connection to one Roon Core and publishes its zones. Run finds a host, calls
 * session and waits longer after each short-lived failure. session dials and hands the socket to a
 * connection object, whose main task does all the writing and owns the state, while readFrames
 * runs beside it and passes frames over one at a time. The handshake goes in steps: identity,
 * registration, then the zone subscription, with state_ guarding the order. An error from a
 * handler ends the connection, and Run starts again.
 */
#include "roon/session.h"

#include <sys/utsname.h>

#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <variant>

#include "base/bounds.h"
#include "base/log.h"
#include "roon/host.h"
#include "roon/images.h"
#include "roon/moo.h"
#include "roon/websocket.h"

#ifndef KB_CONTACT_EMAIL
#define KB_CONTACT_EMAIL ""
#endif
#ifndef KB_WEBSITE
#define KB_WEBSITE ""
#endif

namespace kb::roon {

namespace {

using std::chrono::steady_clock;

constexpr std::string_view kInfo = "com.roonlabs.registry:1/info";
constexpr std::string_view kRegister = "com.roonlabs.registry:1/register";
constexpr std::string_view kSubscribeZones = "com.roonlabs.transport:2/subscribe_zones";
constexpr std::string_view kTransport = "com.roonlabs.transport:2";
constexpr std::string_view kImage = "com.roonlabs.image:1";
// Bounds how many entries the Core can make this side hold in pairings_.
constexpr std::size_t kMaxPairingSubscriptions = 16;

struct registration {
  std::string display_name;
  std::string display_version = "0.4.6";
  std::string email = KB_CONTACT_EMAIL;
  std::string extension_id = "com.kestrelbox.roon";
  std::vector<std::string> optional_services{std::string(kImage)};
  std::vector<std::string> provided_services{"com.roonlabs.ping:1", "com.roonlabs.pairing:1"};
  std::string publisher = "KestrelBox";
  std::vector<std::string> required_services{std::string(kTransport)};
  // Left out of the JSON when empty, as on a first registration before the Core has issued one.
  std::string token;
  std::string website = KB_WEBSITE;
};
template <class V>
void describe(V& v, registration& r) {
  v("display_name", r.display_name);
  v("display_version", r.display_version);
  v("email", r.email);
  v("extension_id", r.extension_id);
  v("optional_services", r.optional_services);
  v("provided_services", r.provided_services);
  v("publisher", r.publisher);
  v("required_services", r.required_services);
  v("token", r.token, json::OmitEmpty);
  v("website", r.website);
}

struct pairedCore {
  std::string paired_core_id;
};
template <class V>
void describe(V& v, pairedCore& p) {
  v("paired_core_id", p.paired_core_id);
}

struct identityAnswer {
  std::string core_id;
};
template <class V>
void describe(V& v, identityAnswer& a) {
  v("core_id", a.core_id);
}

struct registeredAnswer {
  std::string core_id, token;
  std::vector<std::string> provided_services;
};
template <class V>
void describe(V& v, registeredAnswer& a) {
  v("core_id", a.core_id);
  v("token", a.token);
  v("provided_services", a.provided_services);
}

// Holds the key as raw JSON, so a number and a string both work and are told apart by their text.
struct subscriptionKey {
  json::Raw subscription_key;
};
template <class V>
void describe(V& v, subscriptionKey& k) {
  v("subscription_key", k.subscription_key);
}

struct zoneSubscription {
  int subscription_key = 0;
};
template <class V>
void describe(V& v, zoneSubscription& z) {
  v("subscription_key", z.subscription_key);
}

std::string osWord() {
#if defined(__APPLE__)
  return "Mac";
#elif defined(__linux__)
  return "Linux";
#elif defined(_WIN32)
  return "Windows";
#else
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  std::string s = u.sysname;
  // Taking unsigned char matters: std::tolower is undefined for negative values, which a plain
  // char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
#endif
}

// The reader's hand-off: one parsed message or the reader's last error, taken by the main task.
struct readerLink {
  // The timer is used as a signal, not a clock: it is set to the far future, and cancelling it
  // wakes the reader.
  explicit readerLink(asio::any_io_executor ex) : taken(ex, asio::steady_timer::time_point::max()) {}
  Latest<std::variant<Message, Error>> inbox;
  asio::steady_timer taken;
  bool stopped = false;  // the main task has finished
};

// Reads one frame, hands it over and waits until the main task has taken it, so a newer frame
// cannot replace an unread one. An error is the last thing put, after which the task ends. Both
// shared pointers keep the socket and the link alive until this task returns, even if the
// connection object is gone by then.
asio::awaitable<void> readFrames(std::shared_ptr<wsClient> conn, std::shared_ptr<readerLink> link) {
  while (!link->stopped) {
    auto frame = co_await conn->Read();
    // The main task may have finished during the read; then nobody is left to take the result.
    if (link->stopped) co_return;
    if (!frame) {
      link->inbox.put(Error("Roon disconnected"));
      co_return;
    }
    auto m = parseMessage(*frame);
    if (!m) {
      link->inbox.put(Error("invalid MOO frame"));
      co_return;
    }
    link->inbox.put(std::move(*m));
    // A wake by itself proves nothing, so the inbox and the stop flag are checked again each time.
    while (link->inbox.ready() && !link->stopped) {
      link->taken.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await link->taken.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

// The state of one connection, owned by its main task.
class connection {
 public:
  connection(Context::Ptr ctx, std::shared_ptr<config::Store> store, const Publisher& publish, const Options& opt,
             std::shared_ptr<wsClient> conn)
      : ctx_(std::move(ctx)), store_(std::move(store)), publish_(publish), opt_(opt), conn_(std::move(conn)) {
    zones_.clock = opt.clock;
    images_.clock = opt.clock;
    images_.timeout = opt.imageTimeout;
  }

  // Starts the reader, runs the main loop to its end, then shuts the reader down.
  asio::awaitable<Status> run() {
    auto ex = co_await asio::this_coro::executor;
    auto link = std::make_shared<readerLink>(ex);
    asio::co_spawn(ex, readFrames(conn_, link), asio::detached);
    Status result = co_await loop(*link);
    // The flag is set before the wake-ups, so the reader sees it whichever wait it is in: cancel
    // ends the wait for the inbox, and Close fails a pending Read.
    link->stopped = true;
    link->taken.cancel();
    conn_->Close();
    co_return result;
  }

 private:
  asio::awaitable<Status> loop(readerLink& link) {
    if (auto st = co_await send(encodeMessage("REQUEST", kInfo, "0")); !st) co_return st;
    auto nextTick = steady_clock::now() + opt_.pingInterval;
    while (true) {
      // An overdue tick gives a negative remainder, which is raised to zero so the wait returns at
      // once.
      auto wait = std::max<Duration>(nextTick - steady_clock::now(), Duration::zero());
      Wake wake = co_await WaitFirst(ctx_, link.inbox, wait);
      if (wake == Wake::Done) co_return *ctx_->err();
      if (auto item = link.inbox.take()) {
        // Lets readFrames fetch the next frame. The current message has already left the inbox, so
        // a new arrival does not disturb it while it is handled.
        link.taken.cancel();
        if (std::holds_alternative<Error>(*item)) co_return Error("Roon disconnected or invalid protocol");
        if (auto st = co_await handle(std::get<Message>(*item)); !st) co_return st;
      }
      // Checked after messages as well as after time-outs, so steady traffic cannot hold back the
      // pings.
      if (steady_clock::now() >= nextTick) {
        // Counted from now, not from the missed tick, so a delay causes no burst: with a 10 s
        // interval, a tick due at 10 s but reached at 13 s is followed by one at 23 s.
        nextTick = steady_clock::now() + opt_.pingInterval;
        if (expired(images_)) {
          if (auto st = co_await request(images_, zones_, sender()); !st) co_return st;
        }
        if (auto st = co_await conn_->Ping(steady_clock::now() + opt_.writeTimeout); !st) co_return st;
      }
    }
  }

  // Data frames and pings are both sent from the main task, one awaited after the other, so two
  // writes never overlap on the socket.
  asio::awaitable<Status> send(std::string frame) {
    co_return co_await conn_->WriteBinary(std::move(frame), steady_clock::now() + opt_.writeTimeout);
  }
  // The returned function holds this, so it must not be used after the connection is destroyed.
  frameSender sender() {
    return [this](std::string frame) { return send(std::move(frame)); };
  }

  pairedCore paired() const { return pairedCore{store_->Get().CoreID}; }

  // Routes by request id: 0, 1 and 2 are the fixed ids of the identity, registration and zone
  // requests, and other responses must belong to an image request. The Core numbers its own
  // requests separately, so REQUEST is sorted out first; an id of "0" there is no identity answer.
  asio::awaitable<Status> handle(const Message& m) {
    if (m.Verb == "REQUEST") co_return co_await answer(m);
    if (m.ID == "0") co_return co_await onIdentity(m);
    if (m.ID == "1") co_return co_await onRegistration(m);
    if (m.ID == "2") co_return co_await onZones(m);
    if (!accept(images_, m)) co_return Error("unexpected Roon response");
    co_return co_await publishAndRequest();
  }

  // Requests from the Core are answered with their own request id.
  asio::awaitable<Status> answer(const Message& m) {
    const std::string& id = m.ID;
    if (m.Name == "com.roonlabs.ping:1/ping") co_return co_await send(encodeMessage("COMPLETE", "Success", id));
    if (m.Name == "com.roonlabs.pairing:1/pair") {
      // Pairing is confirmed just for the registered Core, and the store is read again because its
      // CoreID may have changed since registration.
      bool ours = state_ == 2 && !coreID_.empty() && store_->Get().CoreID == coreID_;
      co_return co_await send(encodeMessage("COMPLETE", ours ? "Success" : "InvalidRequest", id));
    }
    if (m.Name == "com.roonlabs.pairing:1/get_pairing") {
      co_return co_await send(encodeMessage("COMPLETE", "Success", id, paired()));
    }
    if (m.Name == "com.roonlabs.pairing:1/subscribe_pairing") {
      subscriptionKey key;
      if (!json::Decode(m.Body, key) || key.subscription_key.empty() ||
          key.subscription_key.text.size() > kMaxSubscriptionKey || pairings_.size() >= kMaxPairingSubscriptions) {
        co_return co_await send(encodeMessage("COMPLETE", "InvalidRequest", id));
      }
      // Subscribing again with the same key replaces the old request id, so later changes go to
      // the newer request.
      pairings_[key.subscription_key.text] = id;
      co_return co_await send(encodeMessage("CONTINUE", "Subscribed", id, paired()));
    }
    if (m.Name == "com.roonlabs.pairing:1/unsubscribe_pairing") {
      subscriptionKey key;
      if (!json::Decode(m.Body, key)) co_return co_await send(encodeMessage("COMPLETE", "InvalidRequest", id));
      if (auto it = pairings_.find(key.subscription_key.text); !key.subscription_key.empty() && it != pairings_.end()) {
        // Copied out first, because erase destroys the entry. Two answers follow: the old
        // subscription's request is completed, then this request gets its own Success. An unknown
        // key gets Success too.
        std::string subscriptionID = it->second;
        pairings_.erase(it);
        if (auto st = co_await send(encodeMessage("COMPLETE", "Unsubscribed", subscriptionID)); !st) co_return st;
      }
      co_return co_await send(encodeMessage("COMPLETE", "Success", id));
    }
    // An unknown request is refused but does not end the connection.
    co_return co_await send(encodeMessage("COMPLETE", "InvalidRequest", id));
  }

  asio::awaitable<Status> onIdentity(const Message& m) {
    if (state_ != 0 || m.Name != "Success") co_return Error("invalid registry info");
    identityAnswer a;
    if (!json::Decode(m.Body, a) || a.core_id.empty() || a.core_id.size() > kMaxPeerCredential) {
      co_return Error("invalid core ID");
    }
    coreID_ = a.core_id;
    config::Config cfg = store_->Get();
    // A stored CoreID ties this side to that Core; another one is turned away before the stored
    // token is sent to it.
    if (!cfg.CoreID.empty() && cfg.CoreID != coreID_) co_return Error("different Roon server");
    // The explicit optional picks the overload that takes finished JSON. A plain std::string would
    // match the template better and be encoded a second time as a JSON string. The temporary body
    // lives until the frame has been built.
    auto st = co_await send(encodeMessage("REQUEST", kRegister, "1",
                                          std::optional<std::string_view>(registrationBody(cfg.RoonToken))));
    if (!st) co_return st;
    // Set after the send without a race: the loop handles the next message, such as the answer,
    // after this method has returned.
    state_ = 1;
    co_return Status{};
  }

  asio::awaitable<Status> onRegistration(const Message& m) {
    if (m.Name != "Registered") {
      if (m.Verb == "COMPLETE") co_return Error("registration ended");
      co_return Status{};  // still waiting for the listener to enable the extension
    }
    if (state_ != 1) co_return Error("duplicate registration");
    registeredAnswer a;
    // The id must equal the one from the identity step, so the token is stored for the Core that
    // was checked there.
    if (!json::Decode(m.Body, a) || a.core_id != coreID_ || a.token.empty() || a.token.size() > kMaxPeerCredential) {
      co_return Error("invalid registration");
    }
    auto has = [&](std::string_view s) {
      return std::find(a.provided_services.begin(), a.provided_services.end(), s) != a.provided_services.end();
    };
    // Images are optional: without the service the connection goes on, whereas a missing transport
    // service ends it.
    images_.available = has(kImage);
    if (!has(kTransport)) co_return Error("transport service unavailable");
    // Stored before anything is announced, because paired() reads the CoreID back from the store
    // for the messages below.
    auto st = store_->Update([&](config::Config& c) {
      c.CoreID = coreID_;
      c.RoonToken = a.token;
    });
    if (!st) co_return Error("cannot persist Roon credentials");
    // Subscribers that came before registration were told the CoreID stored at that time, so they
    // now get the current one. pairings_ cannot change during these sends, since it is altered on
    // this same task.
    for (const auto& [key, subscriptionID] : pairings_) {
      if (auto sent = co_await send(encodeMessage("CONTINUE", "Changed", subscriptionID, paired())); !sent) {
        co_return sent;
      }
    }
    if (auto sent = co_await send(encodeMessage("REQUEST", kSubscribeZones, "2", zoneSubscription{})); !sent) {
      co_return sent;
    }
    Log("Roon connected and authorized");
    state_ = 2;
    co_return Status{};
  }

  asio::awaitable<Status> onZones(const Message& m) {
    if (state_ != 2) co_return Error("unexpected zone response");
    if (auto st = apply(zones_, m.Name, m.Body); !st) co_return st;
    // Published even when the message is COMPLETE, so its zones go out before the subscription's
    // end closes the connection.
    if (auto st = co_await publishAndRequest(); !st) co_return st;
    if (m.Verb == "COMPLETE") co_return Error("zone subscription ended");
    co_return Status{};
  }

  // Covers are attached before the snapshot so that the published list includes them. Requesting
  // comes last, after the cache has been pruned to the current zones. Zone messages and image
  // answers both end here.
  asio::awaitable<Status> publishAndRequest() {
    attachCovers(zones_, images_);
    pruneCache(images_, zones_);
    publish_(snapshot(zones_));
    co_return co_await request(images_, zones_, sender());
  }

  Context::Ptr ctx_;
  std::shared_ptr<config::Store> store_;
  // This and opt_ are references: the caller's objects must outlive run(). Under Run they live in
  // its coroutine frame.
  const Publisher& publish_;
  const Options& opt_;
  std::shared_ptr<wsClient> conn_;

  int state_ = 0;  // 0 identity requested, 1 registration requested, 2 registered
  std::string coreID_;
  std::map<std::string, std::string> pairings_;  // raw subscription_key -> the Core's request id
  zoneStore zones_;
  images images_;
};

}  // namespace

std::string registrationBody(const std::string& token) {
  registration r;
  r.display_name = "KestrelBox \u00b7 " + osWord();
  r.token = token;
  auto encoded = json::Encode(r);
  return encoded ? *encoded : std::string("{}");
}

asio::awaitable<Status> session(Context::Ptr ctx, std::string host, std::shared_ptr<config::Store> store,
                                const Publisher& publish, const Options& options) {
  if (auto st = ValidateHost(host); !st) co_return st;
  auto conn = co_await WithContext(ctx, wsClient::Dial(host, "/api", options.handshakeTimeout));
  if (!conn) {
    // An ended context also makes the dial fail, so it is checked first to report the real cause.
    if (ctx->done()) co_return *ctx->err();
    co_return Error("Roon WebSocket connection failed");
  }
  std::shared_ptr<wsClient> ws = *conn;
  // Oversized messages fail in the read itself, before parseMessage gets to check the same limit.
  ws->SetReadLimit(kMaxFrame);
  ws->SetReadDeadline(steady_clock::now() + options.readTimeout);
  // The handler is stored inside the client, so a shared pointer here would form a cycle and the
  // client would never be freed.
  std::weak_ptr<wsClient> weak = ws;
  ws->OnPong([weak, timeout = options.readTimeout] {
    // Pongs move the deadline, data frames do not. By default a pong at 0 s allows silence until
    // 30 s; if the pings in between go unanswered, the socket closes, the pending read fails and
    // the loop ends.
    if (auto c = weak.lock()) c->SetReadDeadline(steady_clock::now() + timeout);
  });
  connection c(ctx, store, publish, options, ws);
  co_return co_await c.run();
}

asio::awaitable<void> Run(Context::Ptr ctx, std::shared_ptr<config::Store> store, Publisher publish,
                          Options options) {
  auto ex = co_await asio::this_coro::executor;
  auto network = options.network ? options.network : localDiscoveryNetwork(ex);
  Duration delay = options.firstDelay;
  while (!ctx->done()) {
    // Read anew on each round, so a changed host or CoreID takes effect at the next attempt.
    config::Config cfg = store->Get();
    std::string host = cfg.Host;
    if (host.empty()) {
      auto found = co_await discover(ctx, cfg.CoreID, network, options.discoveryBudget);
      if (found) host = *found;
    }
    auto start = steady_clock::now();
    if (!host.empty()) (void)co_await session(ctx, host, store, publish, options);
    // Clears the receiver's zones after each attempt, including one that found no host.
    publish({});
    if (ctx->done()) co_return;
    Log(kRetryLine);
    // start is taken after discovery, so a long search does not count as a long connection.
    if (steady_clock::now() - start > options.resetAfter) delay = options.firstDelay;
    Status slept = co_await Sleep(ctx, delay);
    if (!slept) co_return;
    // With the defaults the waits run 1, 2, 4, 8, 16, 30 and then stay at 30 seconds, as doubling
    // 16 gives 32 and is capped.
    if (delay < options.maxDelay) delay = std::min(2 * delay, options.maxDelay);
  }
}

}  // namespace kb::roon
