/*
 * Passes requests through a gate that can refuse them before they are sent, and judges each answer
 * to decide what the gate does next. Do finds the client in the request's context and calls gated,
 * which keeps a backoff per URL path and a pause code for the whole client. The pause is mirrored
 * in the Config, so it survives a restart. Run ticks once a second and lets probe ask the status
 * path whether a terms pause can be lifted. The mutex guards the shared state and is never held
 * across a co_await.
 */
#include "cloud/client.h"

#include <algorithm>
#include <cmath>

#include "base/async.h"
#include "base/log.h"

namespace kb::cloud {

namespace {

using namespace std::chrono_literals;

constexpr auto kProbeInterval = 300s;
constexpr auto kBaseDelay = 5s;
constexpr auto kMaxDelay = 300s;
constexpr auto kProbeTimeout = 10s;
constexpr std::size_t kProbeBodyLimit = 1024;
constexpr std::size_t kBodyLimit = 262144;
constexpr std::size_t kErrorBodyLimit = 65536;

// Any other context error falls through to the failure accounting in gated.
bool canceled(const Context& ctx) { return ctx.err() && ctx.err()->is(Error::Kind::Canceled); }

// The two string members of an answer the gate looks at; decoding failures leave them empty.
struct Answer {
  std::string code;
  std::string status;
};

Answer readAnswer(std::string_view body) {
  Answer a;
  auto doc = json::Parse(body);
  if (!doc || !doc->isObject()) return a;
  if (const auto* v = doc->find("code"); v && v->kind == json::Value::Kind::String) a.code = v->text;
  if (const auto* v = doc->find("status"); v && v->kind == json::Value::Kind::String) a.status = v->text;
  return a;
}

// The query is dropped, so requests that differ only there share one backoff entry.
std::string pathOf(const std::string& url) {
  auto u = ParseUrl(url);
  return u ? u->path : std::string();
}

}  // namespace

const Error& ErrRequestsPaused() {
  static const Error e("cloud_requests_paused");
  return e;
}

const Error& ErrInvalidResponse() {
  static const Error e("invalid_cloud_response");
  return e;
}

Client::Client(std::shared_ptr<config::Store> store, const Clock& clock, RandomSource random)
    : store_(std::move(store)), clock_(clock), random_(std::move(random)) {
  config::Config c = store_->Get();
  token_ = c.Token;
  // A pause stored by an earlier run takes effect again from the start.
  code_ = c.CloudCode;
  probeAt_ = clock_.monotonic() + kProbeInterval;
}

std::shared_ptr<Client> New(std::shared_ptr<config::Store> store) {
  return New(std::move(store), SystemClock(), SecureRandom);
}

std::shared_ptr<Client> New(std::shared_ptr<config::Store> store, const Clock& clock, RandomSource random) {
  return std::make_shared<Client>(std::move(store), clock, std::move(random));
}

cloud::Status Client::Status() const {
  std::lock_guard lock(mu_);
  // A pause outranks any backoff; without one, a single path still waiting is enough to report
  // backoff.
  if (!code_.empty()) return {"action_required", code_};
  MonoTime now = clock_.monotonic();
  for (const auto& [path, r] : retries_) {
    if (r.at > now) return {"backoff", "connection_unavailable"};
  }
  return {"ready", ""};
}

void Client::Retry() {
  std::lock_guard lock(mu_);
  // Only the probe time moves: the pause stays until a probe succeeds, and a backoff on the status
  // path still delays that probe.
  if (code_ == kLegalAcceptanceRequired) probeAt_ = clock_.monotonic();
}

void Client::block(std::string_view code) {
  // A rejected authorization is final for this client: a later terms code cannot replace it, while
  // it can replace a terms pause.
  if (code_ == kAuthorizationInvalid || code_ == code) return;
  code_ = code;
  probeAt_ = clock_.monotonic() + kProbeInterval;
  std::string token = token_;
  std::string newCode(code);
  auto st = store_->Update([&](config::Config& c) {
    // The Config may hold a new token by now; a pause earned by the old one must not be stored
    // against it.
    if (c.Token != token) return;
    if (c.CloudCode == kAuthorizationInvalid && newCode != kAuthorizationInvalid) return;
    c.CloudCode = newCode;
  });
  if (!st) Log("Cannot persist cloud connection pause");
  if (code == kLegalAcceptanceRequired) {
    Log("Open KestrelBox to review updated terms; cloud uploads paused");
  } else {
    Log("Reconnect KestrelBox; cloud authorization rejected and uploads paused");
  }
}

asio::awaitable<Reply> Client::gated(const HttpClient& http, const Request& request, bool isProbe) {
  const std::string path = pathOf(request.url);
  {
    std::lock_guard lock(mu_);
    // Probes skip this check, since they have to get through the very pause they may lift.
    if (!isProbe) {
      auto it = retries_.find(path);
      if (!code_.empty() || (it != retries_.end() && clock_.monotonic() < it->second.at)) {
        co_return Reply{std::nullopt, ErrRequestsPaused()};
      }
    }
  }

  auto limit = [isProbe](int status) -> std::size_t {
    if (isProbe) return kProbeBodyLimit;
    return status < 400 ? kBodyLimit : kErrorBodyLimit;
  };
  auto sent = co_await http.Send(request, limit);
  // A canceled request says nothing about the service, so it neither adds to the backoff nor
  // clears it.
  if (canceled(*request.ctx)) {
    if (!sent) co_return Reply{std::nullopt, sent.error()};
    co_return Reply{std::move(*sent), std::nullopt};
  }

  Reply reply;
  Answer answer;
  if (!sent) {
    reply.error = sent.error();
  } else {
    Response& res = *sent;
    bool success = res.status >= 200 && res.status <= 299;
    // A 204 has no body and is exempt from the JSON check. Otherwise an invalid answer keeps its
    // response beside the error, so the status and Retry-After still count below.
    if (res.bodyError || (success && res.status != 204 && !json::Parse(res.body))) {
      reply.error = ErrInvalidResponse();
    } else {
      answer = readAnswer(res.body);
    }
    reply.response = std::move(res);
  }
  if (canceled(*request.ctx)) co_return reply;

  std::lock_guard lock(mu_);
  const int status = reply.response ? reply.response->status : 0;
  // A pause needs both the status and the matching code; a 403 with another code is an ordinary
  // failure and only backs off its path.
  if ((status == 403 || status == 409) && answer.code == kLegalAcceptanceRequired) {
    block(kLegalAcceptanceRequired);
  } else if (status == 401 && answer.code == "unauthorized") {
    block(kAuthorizationInvalid);
  } else if (reply.error || !reply.response || status < 200 || status > 299) {
    int f = 0;
    if (auto it = retries_.find(path); it != retries_.end()) f = it->second.failures;
    auto drawn = RandomFloat(random_);
    double jitter = drawn ? *drawn : 0.0;
    // With a jitter of 0.5, no earlier failures give 5 s * 1.1 = 5.5 s, three give 40 s * 1.1 = 44
    // s, and six give 352 s, cut to 300 s. If the random draw fails, the jitter is 0.
    auto base = std::chrono::duration<double>(kBaseDelay) * std::pow(2.0, std::min(f, 6));
    auto delay = std::min(std::chrono::duration_cast<std::chrono::nanoseconds>(base * (1 + 0.2 * jitter)),
                          std::chrono::nanoseconds(kMaxDelay));
    if (reply.response) {
      // Applied after the cap, so the service can ask for more than 300 s.
      delay = std::max(delay, RetryAfter(reply.response->headers.get("Retry-After"), clock_.now()));
    }
    retries_[path] = Backoff{f + 1, clock_.monotonic() + delay};
  } else {
    retries_.erase(path);
    if (isProbe && answer.status == "ready" && code_ == kLegalAcceptanceRequired) {
      std::string token = token_;
      auto st = store_->Update([&](config::Config& c) {
        if (c.Token == token && c.CloudCode == kLegalAcceptanceRequired) c.CloudCode.clear();
      });
      // Memory follows the store: if the write fails, the pause stays and a later probe tries
      // again.
      if (st) {
        code_.clear();
        retries_.clear();
      }
    }
  }
  co_return reply;
}

asio::awaitable<void> Client::probe(Context::Ptr ctx) {
  {
    std::lock_guard lock(mu_);
    MonoTime now = clock_.monotonic();
    auto it = retries_.find(std::string(kStatusPath));
    if (code_ != kLegalAcceptanceRequired || probing_ || now < probeAt_ ||
        (it != retries_.end() && now < it->second.at)) {
      co_return;
    }
    // Set under the lock before any suspension, so two probes cannot overlap. The next probe time
    // is also fixed now, so a failed probe waits its interval too.
    probing_ = true;
    probeAt_ = now + kProbeInterval;
  }
  std::string origin = store_->Get().BridgeOrigin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  Request req;
  req.ctx = ctx->withTimeout(kProbeTimeout);
  req.method = "GET";
  req.url = origin + std::string(kStatusPath);
  req.headers.set("Authorization", "Bearer " + token_);
  setIdentification(req.headers);
  if (ParseUrl(req.url)) {
    HttpClient http(HttpOptions{.timeout = kProbeTimeout, .maxBody = kProbeBodyLimit});
    (void)co_await gated(http, req, true);
  }
  std::lock_guard lock(mu_);
  probing_ = false;
}

asio::awaitable<void> Client::Run(Context::Ptr ctx) {
  // No co_await inside a condition: g++ 12 miscompiles that form in coroutines.
  for (;;) {
    kb::Status slept = co_await Sleep(ctx, 1s);
    if (!slept) co_return;
    co_await probe(ctx);
  }
}

void setIdentification(Headers& headers) {
  headers.set("X-Kestrelbox-Client", "connector/0.4.5");
  headers.set("User-Agent", "KestrelBox/0.4.5");
}

namespace {
// Its address names the client among the values a context carries.
constexpr char kClientKey = 0;
}  // namespace

Context::Ptr WithClient(const Context::Ptr& ctx, std::shared_ptr<Client> client) {
  return ctx->withValue(&kClientKey, std::move(client));
}

std::shared_ptr<Client> ClientOf(const Context& ctx) {
  // The key is private to this file and only WithClient stores under it, so the cast always meets
  // a Client.
  return std::static_pointer_cast<Client>(ctx.value(&kClientKey));
}

// The request is taken by value so that it lives in this coroutine's frame while the calls below
// hold references to it.
asio::awaitable<Reply> Do(const HttpClient& http, Request request) {
  setIdentification(request.headers);
  if (auto client = request.ctx ? ClientOf(*request.ctx) : nullptr) {
    co_return co_await client->gated(http, request, false);
  }
  auto sent = co_await http.Send(request);
  if (!sent) co_return Reply{std::nullopt, sent.error()};
  co_return Reply{std::move(*sent), std::nullopt};
}

}  // namespace kb::cloud
