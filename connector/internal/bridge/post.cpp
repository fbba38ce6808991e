/*
 * Sends a JSON body by POST to a validated origin and reduces the outcome to a Status; claiming a
 * connector builds on this. Claim sends the code and name through post, checks both answer fields
 * and only then updates the store, so a failed request or a bad answer leaves the stored
 * configuration as it was.
 */
#include "bridge/post.h"

#include "base/bounds.h"
#include "bridge/origin.h"
#include "cloud/client.h"

namespace kb::bridge {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxBody = 1048576;
constexpr std::size_t kMaxAnswer = 65536;
// The gate reads 2xx answers up to this size; post itself then keeps to kMaxAnswer.
constexpr std::size_t kReadLimit = 262144;

struct ClaimBody {
  std::string code;
  std::string name;
};
template <class V>
void describe(V& v, ClaimBody& b) {
  v("code", b.code);
  v("name", b.name);
}

struct ClaimAnswer {
  std::string connectorId;
  std::string token;
};
template <class V>
void describe(V& v, ClaimAnswer& a) {
  v("connectorId", a.connectorId);
  v("token", a.token);
}

}  // namespace

asio::awaitable<Status> postEncoded(Context::Ptr ctx, std::string origin, std::string path, std::string token,
                                    Result<std::string> body, AnswerDecoder decode) {
  if (auto st = ValidateOrigin(origin); !st) co_return st;
  if (!body) co_return body.error();
  if (body->size() > kMaxBody) co_return Error("snapshot too large");

  cloud::Request req;
  req.ctx = ctx;
  req.method = "POST";
  req.url = TrimTrailingSlashes(origin) + path;
  if (!ctx || !cloud::ParseUrl(req.url)) co_return Error("invalid bridge request");
  req.headers.set("Content-Type", "application/json");
  if (!token.empty()) req.headers.set("Authorization", "Bearer " + token);
  req.body = std::move(*body);

  cloud::HttpClient http(cloud::HttpOptions{.timeout = 15s, .maxBody = kReadLimit});
  cloud::Reply reply = co_await cloud::Do(http, std::move(req));
  if (reply.error) {
    // Passed on unchanged so that a caller can tell a pause from the other transport errors, which
    // share one message.
    if (*reply.error == cloud::ErrRequestsPaused()) co_return *reply.error;
    co_return Error("bridge request failed");
  }
  const cloud::Response& res = *reply.response;
  if (res.status < 200 || res.status > 299) co_return Error("bridge returned HTTP " + std::to_string(res.status));
  // Without a decoder the HTTP status alone decides, and the body is not looked at.
  if (!decode) co_return Status{};
  // Evaluated left to right, so decode never runs on a body that has bodyError set or exceeds
  // kMaxAnswer.
  if (res.bodyError || res.body.size() > kMaxAnswer || !decode(res.body)) co_return Error("invalid bridge response");
  co_return Status{};
}

asio::awaitable<Status> Claim(Context::Ptr ctx, config::Store& store, std::string code, std::string name) {
  // A copy, so the origin does not depend on the store while the coroutine is suspended.
  config::Config current = store.Get();
  ClaimAnswer answer;
  ClaimBody body{std::move(code), std::move(name)};
  if (auto st = co_await post(ctx, current.BridgeOrigin, kClaimPath, "", body, &answer); !st) co_return st;
  if (answer.connectorId.empty() || answer.token.empty()) co_return Error("incomplete claim response");
  // Both go into config.json, and the token into every request's Authorization header.
  for (const std::string* field : {&answer.connectorId, &answer.token}) {
    if (field->size() > kMaxPeerCredential || HasControl(*field)) co_return Error("invalid claim response");
  }
  // The new identity, the cleared CloudCode and the restarted Sequence go into one Update call, so
  // they change together.
  co_return store.Update([&](config::Config& c) {
    c.CloudCode.clear();
    c.ConnectorID = answer.connectorId;
    c.Token = answer.token;
    c.Sequence = 0;
  });
}

}  // namespace kb::bridge
