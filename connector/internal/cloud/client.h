// The shared request operation Do and the cloud client's gate: identification headers,
// per-path backoff, the pauses for rejected credentials and for updated terms (persisted in
// the Config), and the connection status the desktop protocol shows.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cloud/http.h"
#include "config/store.h"

namespace kb::cloud {

// The gate refused the request; it was not sent. Callers compare by identity and do not log it.
const Error& ErrRequestsPaused();  // "cloud_requests_paused"
// The answer was too large, unreadable, or a 2xx that is not JSON.
const Error& ErrInvalidResponse();  // "invalid_cloud_response"

inline constexpr std::string_view kAuthorizationInvalid = "authorization_invalid";
inline constexpr std::string_view kLegalAcceptanceRequired = "legal_acceptance_required";
inline constexpr std::string_view kStatusPath = "/api/connectors/status";

// The connection status: ready, backoff/connection_unavailable, or action_required/<pause code>.
struct Status {
  std::string State;
  std::string Code;
  friend bool operator==(const Status&, const Status&) = default;
};

template <class V>
void describe(V& v, Status& s) {
  v("state", s.State);
  v("code", s.Code, json::OmitEmpty);
}

// What Do gives back: a response, an error, or both (an answer the gate found invalid).
struct Reply {
  std::optional<Response> response;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

// Sets X-Kestrelbox-Client and User-Agent, replacing any value already present.
void setIdentification(Headers& headers);

class Client {
 public:
  Client(std::shared_ptr<config::Store> store, const Clock& clock, RandomSource random);

  cloud::Status Status() const;
  // Makes the next status-loop tick probe at once while the terms pause is in force.
  void Retry();
  // The status loop: probes once a second while the terms pause lasts; returns when ctx ends.
  asio::awaitable<void> Run(Context::Ptr ctx);
  // One tick of the status loop.
  asio::awaitable<void> probe(Context::Ptr ctx);

  // The request through the gate; Do calls it for requests whose context carries this client.
  asio::awaitable<Reply> gated(const HttpClient& http, const Request& request, bool isProbe);

 private:
  struct Backoff {
    int failures = 0;
    MonoTime at;
  };
  void block(std::string_view code);  // mu_ held

  mutable std::mutex mu_;
  std::shared_ptr<config::Store> store_;
  std::string token_;
  std::string code_;
  MonoTime probeAt_;
  bool probing_ = false;
  std::map<std::string, Backoff> retries_;
  const Clock& clock_;
  RandomSource random_;
};

// A client reading the Config once, on the system clock and random source.
std::shared_ptr<Client> New(std::shared_ptr<config::Store> store);
// The same with replaced time and randomness, for tests.
std::shared_ptr<Client> New(std::shared_ptr<config::Store> store, const Clock& clock, RandomSource random);

// A child of ctx carrying client: requests made under it go through that client's gate.
Context::Ptr WithClient(const Context::Ptr& ctx, std::shared_ptr<Client> client);
// The client of the nearest context that carries one, or nullptr.
std::shared_ptr<Client> ClientOf(const Context& ctx);

// Sets the identification headers and sends the request, through the gate of the client that
// the request's context carries, or straight when it carries none.
asio::awaitable<Reply> Do(const HttpClient& http, Request request);

// How long a Retry-After value asks to wait: seconds (capped at a day) or an HTTP date.
std::chrono::nanoseconds RetryAfter(std::string_view value, WallTime now);

}  // namespace kb::cloud
