/*
 * Builds JSON payloads and reply envelopes from literal text and hands out the fake helper's open
 * requests, reporting bad input as a test failure while still returning a usable value.
 */
#include "fakes/model_fakes.h"

#include <gtest/gtest.h>

namespace kb::companion::testing {

using protocol::Envelope;
using protocol::JSONObject;
using protocol::JSONValue;

JSONObject obj(const char* json) {
  std::optional<JSONObject> object = JSONValue::fromJSON(QByteArrayView(json)).object();
  EXPECT_TRUE(object) << json;
  return object.value_or(JSONObject());
}

Envelope replyEnvelope(const char* payloadJson) {
  return Envelope(QStringLiteral("reply"), QStringLiteral("result"), obj(payloadJson));
}

SentRequest FakeHelper::take(const QString& type) {
  for (auto it = open.begin(); it != open.end(); ++it) {
    if (sent[*it].type != type) continue;
    // Copied, so `sent` keeps the full history.
    SentRequest request = sent[*it];
    open.erase(it);
    return request;
  }
  ADD_FAILURE() << "no open " << type.toStdString() << " request";
  // The empty lambda lets answer() call the completion regardless.
  return {type, {}, [](std::optional<Envelope>) {}};
}

}  // namespace kb::companion::testing
