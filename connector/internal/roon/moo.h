// MOO/1: the request/response frames carried one per WebSocket message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kb::roon {

constexpr std::size_t kMaxFrame = 2097152;
constexpr std::size_t kMaxHeaderBlock = 8192;

// One parsed frame.
struct Message {
  std::string Verb;         // REQUEST, CONTINUE or COMPLETE
  std::string Name;         // service path of a request, status name of a response
  std::string ID;           // Request-Id as text
  std::string ContentType;  // empty when absent
  std::string Body;
};

// jsonBody is JSON text already encoded by the connector's rules; none means no body.
std::string encodeMessage(std::string_view verb, std::string_view name, std::string_view requestID,
                          std::optional<std::string_view> jsonBody = std::nullopt);

// Encodes a record as the body.
template <class T>
std::string encodeMessage(std::string_view verb, std::string_view name, std::string_view requestID, const T& body) {
  auto encoded = json::Encode(body);
  return encodeMessage(verb, name, requestID, std::optional<std::string_view>(encoded ? *encoded : "null"));
}

// Fails with "invalid MOO frame" for every malformed input.
Result<Message> parseMessage(std::string_view frame);

}  // namespace kb::roon
