/*
 * Carries favorite commands from the service to the companion and their results back. observe()
 * collects the track references seen in accepted frames, and run() polls on a tick or a hint while
 * any is recent or results are still stored. poll() first resends undelivered results, then
 * fetches one command, lets execute() emit it and wait, and stores the outcome before sending it.
 * accept() supplies the companion's answer through results_, matched against active_. mu_ guards
 * the controller, the references and active_, and is released before each co_await.
 */
#include "desktop/relay.h"

#include <algorithm>
#include <array>

#include "bridge/origin.h"
#include "cloud/client.h"
#include "desktop/merge.h"
#include "desktop/native_frame.h"

namespace kb::desktop {

namespace {

using namespace std::chrono_literals;

struct commandQuery {
  std::string Generation;
  std::string NativeGeneration;
};
template <class V>
void describe(V& v, commandQuery& q) {
  v("generation", q.Generation);
  v("nativeGeneration", q.NativeGeneration);
}

struct commandsAnswer {
  std::optional<nativeCommand> Command;
};
template <class V>
void describe(V& v, commandsAnswer& a) {
  v("command", a.Command);
}

// Optional so that a missing field differs from false; accept() refuses a successful answer
// without it.
struct resultData {
  std::optional<bool> Favorited;
};
template <class V>
void describe(V& v, resultData& d) {
  v("favorited", d.Favorited);
}

// The payload of "nativeResult".
struct companionResult {
  bool OK = false;
  std::string Code;
  std::string Generation;
  std::string NativeGeneration;
  std::optional<resultData> Data;
};
template <class V>
void describe(V& v, companionResult& r) {
  v("ok", r.OK);
  v("code", r.Code);
  v("generation", r.Generation);
  v("nativeGeneration", r.NativeGeneration);
  v("data", r.Data);
}

// Codes the companion may pass on to the service; any other becomes "music_unavailable".
constexpr std::array<std::string_view, 12> kPassedCodes = {
    "native_busy",           "music_timeout",         "automation_denied",      "track_unavailable",
    "music_not_running",     "music_unavailable",     "native_run_changed",     "automation_required",
    "invalid_native_command", "native_command_expired", "native_write_uncertain", "native_bridge_unavailable"};

// Checks shape alone: apart from the ID, these texts may be empty here, and execute() compares
// them with what frames have shown.
bool wellFormed(const nativeCommand& c) {
  return !c.ID.empty() && nativeText(c.ID, kMaxCommandText) && nativeText(c.TrackRef, kMaxCommandText) &&
         nativeText(c.Generation, kMaxCommandText) && nativeText(c.NativeGeneration, kMaxCommandText);
}

}  // namespace

nativeRelay::nativeRelay(Context::Ptr ctx, std::string origin, std::string token, std::string nativeRun, Emit emit,
                         const Clock& clock, Duration tick)
    : ctx_(std::move(ctx)),
      origin_(std::move(origin)),
      token_(std::move(token)),
      nativeRun_(std::move(nativeRun)),
      emit_(std::move(emit)),
      clock_(clock),
      tick_(tick) {}

// Ownership by shared_ptr is required because run() calls shared_from_this().
std::shared_ptr<nativeRelay> newNativeRelay(Context::Ptr ctx, std::string origin, std::string token,
                                            std::string nativeRun, nativeRelay::Emit emit, const Clock& clock,
                                            Duration tick) {
  return std::make_shared<nativeRelay>(ctx->child(), std::move(origin), std::move(token), std::move(nativeRun),
                                       std::move(emit), clock, tick);
}

// The caller holds mu_. Drops references whose age has reached kReadWindow and tells whether any
// remain.
bool nativeRelay::pruneRefs(MonoTime now) {
  std::erase_if(refs_, [&](const auto& entry) { return now - entry.second >= kReadWindow; });
  return !refs_.empty();
}

bool nativeRelay::shouldPoll() {
  std::lock_guard lock(mu_);
  return pruneRefs(clock_.monotonic());
}

// The first generation seen becomes the controller; frames from another one refresh nothing and
// raise no hint.
void nativeRelay::observe(std::string_view generation, const std::optional<roon::NativeFavorite>& favorite) {
  const MonoTime now = clock_.monotonic();
  const bool writable = favorite && favorite->Writable;
  bool hadController = false, wasEmpty = false;
  {
    std::lock_guard lock(mu_);
    hadController = !controller_.empty();
    if (!hadController) controller_ = generation;
    if (generation == controller_) {
      observed_ = now;
      wasEmpty = !pruneRefs(now);
      // When the table is full, a known reference is still refreshed, while a new one is left out
      // until pruning makes room.
      if (writable && (refs_.contains(favorite->TrackRef) || refs_.size() < kMaxRefs)) {
        refs_[favorite->TrackRef] = now;
      }
    }
  }
  // The first favoritable track asks for a poll at once rather than at the next tick.
  if (writable && (!hadController || wasEmpty)) hint_.put(true);
}

asio::awaitable<void> nativeRelay::run() {
  // Keeps the relay alive for as long as this coroutine runs, even if its owner lets go.
  auto self = shared_from_this();
  auto next = std::chrono::steady_clock::now() + tick_;
  for (;;) {
    auto wait = std::max<Duration>(next - std::chrono::steady_clock::now(), Duration::zero());
    Wake wake = co_await WaitFirst(ctx_, hint_, std::optional<Duration>(wait));
    if (wake == Wake::Done) co_return;
    if (wake == Wake::Value) {
      hint_.take();
      co_await poll();
      // A poll caused by a hint leaves the tick deadline where it was.
      continue;
    }
    // Missed ticks are not made up one by one. With a 1 s tick due at 10 s but handled at 13.5 s,
    // the next deadline is 13.5 s, not 11 s.
    next = std::max(next + tick_, std::chrono::steady_clock::now());
    // Stored results keep the polls going after the last reference has aged out, so they are still
    // resent and expired ones removed.
    bool due = shouldPoll() || !completed_.empty();
    if (due) co_await poll();
  }
}

// Passes no response buffer, so a 2xx status alone counts as delivered, whatever its body holds.
asio::awaitable<kb::Status> nativeRelay::deliver(const nativeCloudResult& result) {
  auto encoded = json::Encode(result);
  kb::Status sent = co_await post(kNativeResultPath, std::move(encoded), nullptr);
  co_return sent;
}

asio::awaitable<void> nativeRelay::poll() {
  const MonoTime now = clock_.monotonic();
  // The iterator is held across co_await, so nothing else may erase from completed_ while a
  // delivery is pending.
  for (auto it = completed_.begin(); it != completed_.end();) {
    if (it->second.expires <= now) {
      it = completed_.erase(it);
      continue;
    }
    if (!it->second.delivered) {
      // A failed resend ends the whole poll: no new command is fetched while an older result
      // cannot get out.
      kb::Status sent = co_await deliver(it->second.result);
      if (!sent) co_return;
      it->second.delivered = true;
    }
    ++it;
  }

  // Asked again because the deliveries above take time, during which the last reference may have
  // expired.
  if (!shouldPoll()) co_return;
  std::string controller;
  {
    std::lock_guard lock(mu_);
    controller = controller_;
  }
  if (controller.empty() || ctx_->done()) co_return;

  // Named first: g++ 12 destroys temporaries inside a co_await expression twice.
  const commandQuery query{controller, nativeRun_};
  auto encodedQuery = json::Encode(query);
  std::string body;
  kb::Status fetched = co_await post(kNativeCommandsPath, std::move(encodedQuery), &body);
  if (!fetched) co_return;
  commandsAnswer answer;
  if (!json::Decode(body, answer) || !answer.Command) co_return;
  const nativeCommand command = std::move(*answer.Command);
  if (!wellFormed(command)) co_return;

  // A command the service hands out again gets its stored result; it never runs twice.
  if (auto seen = completed_.find(command.ID); seen != completed_.end()) {
    (void)co_await deliver(seen->second.result);
    co_return;
  }
  // A full table drops the command without running it, since its result could not be remembered.
  // Room returns as entries expire.
  if (completed_.size() >= kMaxCompleted) co_return;

  nativeCloudResult result = co_await execute(command);
  // Stored before the first delivery, failures included. If sending fails, delivered stays false
  // and a later poll retries; if the service repeats the ID, this result answers it.
  completed_[command.ID] = nativeDelivery{command, result, clock_.monotonic() + kDeliveryLife, false};
  kb::Status sent = co_await deliver(result);
  if (!sent) co_return;
  if (auto it = completed_.find(command.ID); it != completed_.end()) it->second.delivered = true;
  // Asks for another poll at once, so a following command need not wait for the tick.
  hint_.put(true);
}

// Runs one command to a result. Every failure is returned as an ordinary result with a code, so
// poll() stores and delivers it like a success.
asio::awaitable<nativeCloudResult> nativeRelay::execute(const nativeCommand& command) {
  nativeCloudResult failed{command.ID, command.Generation, command.NativeGeneration, false, std::nullopt, {}};
  auto fail = [&](std::string_view code) {
    failed.Code = code;
    return failed;
  };

  const MonoTime now = clock_.monotonic();
  const std::int64_t nowMs = UnixMillis(clock_.now());
  {
    std::lock_guard lock(mu_);
    // Reads and writes have separate windows for how recently the track must have been seen. An
    // unknown action gets the write window and is refused further down.
    const Duration window = command.Action == "getFavorite" ? Duration(kReadWindow) : Duration(kWriteWindow);
    auto ref = refs_.find(command.TrackRef);
    bool current = !ctx_->done() && command.Generation == controller_ && command.NativeGeneration == nativeRun_ &&
                   observed_ && now - *observed_ < kObservedWindow && ref != refs_.end() && now - ref->second < window;
    if (!current) co_return fail("track_unavailable");
  }
  // The upper bound also limits the wait below. With nowMs at 1,000,000, an expiry of 1,000,000 is
  // already too late.
  if (command.ExpiresAt <= nowMs || command.ExpiresAt > nowMs + kMaxCommandAheadMs) {
    co_return fail("native_command_expired");
  }
  const bool write = command.Action == "setFavorite";
  if (!(command.Action == "getFavorite" || (write && command.DesiredState))) co_return fail("invalid_native_command");

  {
    std::lock_guard lock(mu_);
    // Discards an answer that arrived just as an earlier wait ended, before active_ lets accept()
    // store a new one. Otherwise it could be taken for this command's answer.
    results_.take();
    active_ = command;
  }
  // Clears active_ on every way out, so an answer arriving after a timeout is refused by accept().
  struct clearActive {
    nativeRelay* relay;
    ~clearActive() {
      std::lock_guard lock(relay->mu_);
      relay->active_.reset();
    }
  } guard{this};

  auto payload = json::Encode(command);
  if (!payload || ctx_->done()) co_return fail("native_bridge_unavailable");
  // Emitted after active_ is set, so even an immediate answer finds its command.
  if (!emit_(command.ID, "nativeCommand", *payload)) co_return fail("native_bridge_unavailable");

  const auto untilExpiry = std::chrono::milliseconds(command.ExpiresAt - nowMs);
  Wake wake = co_await WaitFirst(ctx_, results_, std::optional<Duration>(untilExpiry));
  if (wake == Wake::Done) co_return fail("native_run_changed");
  // A write without an answer may still have taken effect, so it is reported as uncertain; an
  // unanswered read has simply expired.
  if (wake == Wake::Tick) co_return fail(write ? "native_write_uncertain" : "native_command_expired");
  nativeCloudResult answered = std::move(*results_.take());
  // A write counts as done only when the answer confirms the requested state: asked for true and
  // told false, the result is uncertain.
  if (write && answered.OK && answered.Favorited != command.DesiredState) co_return fail("native_write_uncertain");
  co_return answered;
}

Result nativeRelay::accept(std::string_view id, const MessagePayload& payload) {
  companionResult p;
  if (!ReadPayload(payload, p)) return Result::Fail("invalid_native_result");
  std::lock_guard lock(mu_);
  // The ID and both generations must match the command in progress, which rules out answers to an
  // earlier command or run.
  if (!active_ || ctx_->done() || id != active_->ID || p.Generation != active_->Generation ||
      p.NativeGeneration != active_->NativeGeneration) {
    return Result::Fail("invalid_native_result");
  }
  nativeCloudResult result{active_->ID, active_->Generation, active_->NativeGeneration, p.OK, std::nullopt, {}};
  if (p.OK) {
    // Returns with active_ still set, so the companion can send a complete answer before the
    // command expires.
    if (!p.Data || !p.Data->Favorited) return Result::Fail("invalid_native_result");
    result.Favorited = p.Data->Favorited;
  } else {
    bool passed = std::find(kPassedCodes.begin(), kPassedCodes.end(), p.Code) != kPassedCodes.end();
    result.Code = passed ? p.Code : "music_unavailable";
  }
  if (results_.ready()) return Result::Fail("invalid_native_result");
  results_.put(std::move(result));
  // Closes the command at once: a second answer to the same ID is refused.
  active_.reset();
  return Result::Success();
}

asio::awaitable<kb::Result<cloud::Response>> nativeRelay::request(Context::Ptr ctx, std::string_view path,
                                                                  std::string body) {
  // Checked before the token goes into a header, so no request is built for an invalid origin.
  if (!bridge::ValidateOrigin(origin_)) co_return Error("invalid_origin");
  cloud::Request req;
  req.ctx = std::move(ctx);
  req.method = "POST";
  req.url = bridge::TrimTrailingSlashes(origin_) + std::string(path);
  req.headers.set("Authorization", "Bearer " + token_);
  req.headers.set("Content-Type", "application/json");
  req.body = std::move(body);
  // The gate reads answers below 400 up to 262,144 bytes; post keeps to its own, smaller limit.
  cloud::HttpClient http(cloud::HttpOptions{.timeout = kRelayDeadline, .maxBody = 262144});
  cloud::Reply reply = co_await cloud::Do(http, std::move(req));
  // No response means the exchange itself failed; an HTTP error status still comes back as a
  // response for post() to judge.
  if (!reply.response) co_return reply.error.value_or(Error("no response"));
  // A 2xx whose body the gate found unreadable or not JSON arrives with its read error.
  if (reply.error && !reply.response->bodyError) reply.response->bodyError = *reply.error;
  co_return std::move(*reply.response);
}

// Reduces every outcome to a few codes. A body that failed to encode is returned as its own error,
// with nothing sent.
asio::awaitable<kb::Status> nativeRelay::post(std::string_view path, kb::Result<std::string> body,
                                              std::string* response) {
  if (!body) co_return body.error();
  // A cancelled relay sends nothing more.
  if (ctx_->done()) co_return Error("native_transport_unavailable");
  auto limited = ctx_->withTimeout(kRelayDeadline);
  std::string text = std::move(*body);
  auto answer = co_await request(limited, path, std::move(text));
  limited->cancel();
  // An invalid origin keeps its own code; other request errors become one transport code.
  if (!answer) co_return answer.error().message() == "invalid_origin" ? answer.error()
                                                                      : Error("native_transport_unavailable");
  const cloud::Response& res = *answer;
  if (res.status == 401 || res.status == 403) co_return Error("native_authorization_revoked");
  if (res.status < 200 || res.status > 299) co_return Error("native_transport_unavailable");
  // Without a buffer the body is ignored, so an unreadable or oversized one does not turn a 2xx
  // into a failure.
  if (!response) co_return kb::Status();
  if (res.bodyError || res.body.size() > kMaxNativeResponse) co_return Error("invalid_native_response");
  *response = res.body;
  co_return kb::Status();
}

}  // namespace kb::desktop
