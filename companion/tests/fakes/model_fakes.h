// Substitutes for the companion model's collaborators: they record what the model asks and let the
// test answer when it chooses.
#pragma once

#include <QCoreApplication>
#include <QString>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "model/model_ports.h"

namespace kb::companion::testing {

using model::Clipboard;
using model::Preferences;
using music::MusicPort;
using protocol::Envelope;
using protocol::JSONObject;
using supervisor::ConnectorPort;
using supervisor::ReplyHandler;

// A JSON object from its text; the test fails when the text is not an object.
JSONObject obj(const char* json);
// A reply envelope to a request.
Envelope replyEnvelope(const char* payloadJson);

struct SentRequest {
  QString type;
  JSONObject payload;
  ReplyHandler completion;
};

class FakeHelper : public ConnectorPort {
 public:
  void send(const QString& type, const JSONObject& payload, ReplyHandler completion) override {
    open.push_back(sent.size());
    sent.push_back({type, payload, std::move(completion)});
  }
  void reply(const Envelope& envelope) override { replies.push_back(envelope); }
  bool ready() const override { return isReady; }
  void refreshStatus() override { ++statusRefreshes; }
  void shutdown() override { ++shutdowns; }
  QString describeFailure(const QString& code) const override { return QStringLiteral("describe:") + code; }
  void setOnReady(std::function<void()> callback) override { onReady = std::move(callback); }
  void setOnUnavailable(std::function<void()> callback) override { onUnavailable = std::move(callback); }
  void setOnNativeCommand(std::function<void(const Envelope&)> callback) override {
    onNativeCommand = std::move(callback);
  }

  // Becomes ready and tells the model, as the supervisor does after "initialize".
  void becomeReady() {
    isReady = true;
    if (onReady) onReady();
  }
  void becomeUnavailable() {
    isReady = false;
    if (onUnavailable) onUnavailable();
  }
  // The types sent so far, in order.
  std::vector<QString> types() const {
    std::vector<QString> out;
    for (const auto& r : sent) out.push_back(r.type);
    return out;
  }
  // The oldest request of a type not yet answered, taken out of the log of open requests.
  SentRequest take(const QString& type);
  // Answers the oldest open request of a type.
  void answer(const QString& type, std::optional<Envelope> reply) { take(type).completion(std::move(reply)); }
  void answer(const QString& type, const char* payloadJson) { answer(type, replyEnvelope(payloadJson)); }
  int count(const QString& type) const {
    int n = 0;
    for (const auto& r : sent) n += r.type == type;
    return n;
  }

  bool isReady = false;
  std::vector<SentRequest> sent;
  std::deque<std::size_t> open;  // indexes into sent of the requests not yet taken
  std::vector<Envelope> replies;
  int statusRefreshes = 0;
  int shutdowns = 0;
  std::function<void()> onReady;
  std::function<void()> onUnavailable;
  std::function<void(const Envelope&)> onNativeCommand;
};

class FakeMusic : public MusicPort {
 public:
  QString start(SnapshotHandler onSnapshot) override {
    ++starts;
    current = QStringLiteral("RUN-%1").arg(starts);
    handler = std::move(onSnapshot);
    return *current;
  }
  void stop() override {
    ++stops;
    current.reset();
  }
  void command(const Envelope& command, CommandCompletion completion) override {
    commands.emplace_back(command, std::move(completion));
  }
  void requestAuthorization(AuthorizationCompletion completion) override {
    authorizations.push_back(std::move(completion));
  }
  void diagnostics(DiagnosticsCompletion completion) override { diagnosticRequests.push_back(std::move(completion)); }
  bool isCurrent(const QString& generation) const override { return current == generation; }

  int starts = 0;
  int stops = 0;
  std::optional<QString> current;
  SnapshotHandler handler;
  std::vector<std::pair<Envelope, CommandCompletion>> commands;
  std::vector<AuthorizationCompletion> authorizations;
  std::vector<DiagnosticsCompletion> diagnosticRequests;
};

// Preferences in memory, keeping what was stored with its kind.
class MemoryPreferences : public Preferences {
 public:
  std::optional<QString> text(const QString& key) const override {
    auto it = texts.find(key);
    return it == texts.end() ? std::nullopt : std::optional<QString>(it->second);
  }
  std::optional<bool> boolean(const QString& key) const override {
    auto it = booleans.find(key);
    return it == booleans.end() ? std::nullopt : std::optional<bool>(it->second);
  }
  void setText(const QString& key, const QString& value) override { texts[key] = value; }
  void setBoolean(const QString& key, bool value) override { booleans[key] = value; }

  std::map<QString, QString> texts;
  std::map<QString, bool> booleans;
};

class FakeClipboard : public Clipboard {
 public:
  void clear() override {
    text.clear();
    ++clears;
  }
  void setText(const QString& value) override { text = value; }
  QString text;
  int clears = 0;
};

// Delivers what was re-posted to the main thread.
inline void drainEvents() { QCoreApplication::processEvents(); }

}  // namespace kb::companion::testing
