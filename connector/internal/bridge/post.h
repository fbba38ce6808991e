// JSON posts to the bridge origin, and the claim that turns a pairing code into credentials.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/store.h"

namespace kb::bridge {

inline constexpr std::string_view kClaimPath = "/api/connectors/roon/claim";

// Decodes a 2xx answer body into the caller's record.
using AnswerDecoder = std::function<Status(std::string_view body)>;

// post with the body already encoded (or its encoding error).
asio::awaitable<Status> postEncoded(Context::Ptr ctx, std::string origin, std::string path, std::string token,
                                    Result<std::string> body, AnswerDecoder decode);

// POSTs body as JSON to origin + path through cloud::Do. An empty token sends no
// Authorization. When result is given, the 2xx answer is decoded into it. Errors: the origin
// check's, "snapshot too large", "invalid bridge request", "cloud_requests_paused" (as is),
// "bridge request failed", "bridge returned HTTP %d", "invalid bridge response".
template <class Body, class Answer = std::nullptr_t>
asio::awaitable<Status> post(Context::Ptr ctx, std::string_view origin, std::string_view path, std::string_view token,
                             const Body& body, Answer* result = nullptr) {
  AnswerDecoder decode;
  if constexpr (!std::is_same_v<Answer, std::nullptr_t>) {
    if (result) decode = [result](std::string_view text) { return json::Decode(text, *result); };
  }
  return postEncoded(std::move(ctx), std::string(origin), std::string(path), std::string(token), json::Encode(body),
                     std::move(decode));
}

// Exchanges a one-use pairing code for the connector's id and token and stores them (clearing
// any pause code and restarting the snapshot sequence).
asio::awaitable<Status> Claim(Context::Ptr ctx, config::Store& store, std::string code, std::string name);

// The word `pair`: prompts on out, reads the code from inFd (on a thread of its own) and claims.
asio::awaitable<Status> PairCommand(Context::Ptr ctx, config::Store& store, int inFd, std::FILE* out);

}  // namespace kb::bridge
