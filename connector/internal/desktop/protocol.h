// The desktop line protocol: one JSON object per line between the companion and the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "cloud/client.h"
#include "scrobbling/tracker.h"

namespace kb::desktop {

// A line holds at most this many bytes including its line feed.
inline constexpr std::size_t kMaxLine = 262144;
inline constexpr std::size_t kFirstBuffer = 4096;
inline constexpr std::size_t kMaxID = 128;
inline constexpr std::int64_t kVersion = 1;

inline constexpr std::string_view kInvalidMessage = "invalid desktop message";
inline constexpr std::string_view kLineTooLong = "desktop line too long";
inline constexpr std::string_view kPipeClosed = "desktop pipe closed";

// A message's payload, parsed with its line: nothing when the line had none, a null value for null.
using MessagePayload = std::optional<json::Value>;

// One line in either direction.
struct Message {
  std::int64_t V = 0;
  std::string ID;
  std::string Type;
  MessagePayload Payload;  // taken from the line's tree by ParseLine, not through describe
};

template <class V>
void describe(V& v, Message& m) {
  v("v", m.V);
  v("id", m.ID);
  v("type", m.Type);
}

// The payload of every "result" line.
struct Result {
  bool OK = false;
  std::string Code;
  json::Raw Data;

  static Result Fail(std::string_view code) { return Result{false, std::string(code), {}}; }
  static Result Success(json::Raw data = {}) { return Result{true, {}, std::move(data)}; }
};

template <class V>
void describe(V& v, Result& r) {
  v("ok", r.OK);
  v("code", r.Code, json::OmitEmpty);
  v("data", r.Data, json::OmitEmpty);
}

// The engine's state as the companion sees it; keys in this order.
struct Status {
  cloud::Status Cloud{"ready", ""};
  scrobbling::Status Scrobbling;
  bool Paired = false;
  bool Running = false;
  std::string BridgeOrigin;
  std::string RoonHost;
  bool RoonEnabled = false;
  bool AppleMusicEnabled = false;
  std::string NativeGeneration;
};

template <class V>
void describe(V& v, Status& s) {
  v("cloud", s.Cloud);
  v("scrobbling", s.Scrobbling);
  v("paired", s.Paired);
  v("running", s.Running);
  v("bridgeOrigin", s.BridgeOrigin);
  v("roonHost", s.RoonHost);
  v("roonEnabled", s.RoonEnabled);
  v("appleMusicEnabled", s.AppleMusicEnabled);
  v("nativeGeneration", s.NativeGeneration, json::OmitEmpty);
}

// Reads one line (without its line feed) as an envelope; fails with "invalid desktop message".
// The payload moves into the message; the rest of the parse tree is wiped before it is freed.
kb::Result<Message> ParseLine(std::string_view line);

// The envelope line for a payload that is already JSON, line feed included.
std::string EncodeLine(std::string_view id, std::string_view type, std::string_view payloadJSON);

// Reads a request payload strictly: present, only the record's keys, right types.
template <class T>
kb::Status ReadPayload(const MessagePayload& payload, T& out) {
  if (!payload) return Error("missing payload");
  return json::DecodeValue(*payload, out, json::DecodeOptions{.strict = true});
}

}  // namespace kb::desktop
