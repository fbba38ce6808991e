// Substitutes for the model's collaborators, for the tray app's widget tests. The music port, the
// preferences and the clipboard are the model tests' own.
#pragma once

#include <vector>

#include "app/settings/connector_view.h"
#include "fakes/model_fakes.h"
#include "model/model_ports.h"
#include "platform/login_item.h"

namespace kb::app::testing {

using platform::LoginItemService;
using protocol::Envelope;
using protocol::JSONObject;
using settings::ConnectorView;
using supervisor::ReplyHandler;

using companion::testing::FakeClipboard;
using companion::testing::FakeMusic;
using FakePreferences = companion::testing::MemoryPreferences;

// The supervisor as the model and the window see it: requests are recorded and answered by the test.
class FakeHelper : public ConnectorView, public supervisor::ConnectorPort {
 public:
  struct Request {
    QString type;
    JSONObject payload;
    // Emptied by answer() once used, while the entry itself stays in the list; an empty completion
    // therefore marks an answered request.
    ReplyHandler completion;
  };

  // ConnectorView and ConnectorPort
  QString message() const override { return message_; }
  bool ready() const override { return ready_; }
  JSONObject status() const override { return status_; }
  void reconnect() override { ++reconnects; }
  void send(const QString& type, const JSONObject& payload, ReplyHandler completion) override {
    requests.push_back({type, payload, std::move(completion)});
  }
  void reply(const Envelope&) override {}
  void refreshStatus() override { ++refreshes; }
  void shutdown() override { ++shutdowns; }
  QString describeFailure(const QString& code) const override { return "described " + code; }
  void setOnReady(std::function<void()> callback) override { onReady = std::move(callback); }
  void setOnUnavailable(std::function<void()> callback) override { onUnavailable = std::move(callback); }
  void setOnNativeCommand(std::function<void(const Envelope&)> callback) override {
    onNativeCommand = std::move(callback);
  }

  // The supervisor's side of a start: ready, then the model's callback.
  void becomeReady() {
    // State is set before the signals so that a slot reading ready() or message() sees the new
    // values. The model's callback runs last, and any requests it sends are recorded in `requests`
    // for the test to answer.
    ready_ = true;
    message_ = "Local helper ready";
    Q_EMIT messageChanged();
    Q_EMIT readyChanged();
    if (onReady) onReady();
  }
  // Changes the flag and signals the views only: neither onReady nor onUnavailable runs, and the
  // message stays as it was.
  void setReady(bool value) {
    ready_ = value;
    Q_EMIT readyChanged();
  }
  void setMessage(const QString& text) {
    message_ = text;
    Q_EMIT messageChanged();
  }
  void setStatus(const JSONObject& status) {
    status_ = status;
    Q_EMIT statusChanged();
  }
  // Answers the oldest unanswered request of `type`; false when there is none.
  bool answer(const QString& type, std::optional<JSONObject> payload) {
    for (Request& request : requests) {
      if (request.type != type || !request.completion) continue;
      // The completion is moved out before it is called, because it may send another request; that
      // grows the vector and can leave `request` dangling. For the same reason the loop returns
      // right after the call instead of going on.
      ReplyHandler completion = std::exchange(request.completion, {});
      if (payload)
        completion(Envelope("r", "result", *payload));
      else
        completion(std::nullopt);
      return true;
    }
    return false;
  }
  // Counts answered requests too, so a test can tell that a second one was sent after the first
  // was answered.
  int count(const QString& type) const {
    int n = 0;
    for (const Request& request : requests) n += request.type == type;
    return n;
  }

  std::vector<Request> requests;
  int reconnects = 0;
  int refreshes = 0;
  int shutdowns = 0;
  std::function<void()> onReady;
  std::function<void()> onUnavailable;
  std::function<void(const Envelope&)> onNativeCommand;

 private:
  bool ready_ = false;
  QString message_ = "Starting companion…";
  JSONObject status_;
};

// A login-item service whose answers the test chooses.
class FakeLoginItems : public LoginItemService {
 public:
  enum class Mode { works, requiresApproval, fails };
  explicit FakeLoginItems(Mode mode = Mode::works) : mode(mode) {}

  Status status() const override { return current; }
  bool registerItem(QString* error) override { return change(true, error); }
  bool unregisterItem(QString* error) override { return change(false, error); }
  QString folder() const override { return QStringLiteral("/home/ann/.config/autostart"); }

  // Public, so a test can switch the outcome between two calls on the same object.
  Mode mode;
  Status current = Status::notRegistered;
  // Counts attempts, including those that fail.
  int changes = 0;

 private:
  bool change(bool on, QString* error) {
    ++changes;
    switch (mode) {
      case Mode::works:
        current = on ? Status::enabled : Status::notRegistered;
        return true;
      case Mode::requiresApproval:
        // Registering still returns true here; only status() tells that approval is pending.
        // Unregistering needs no approval and goes straight to notRegistered.
        current = on ? Status::requiresApproval : Status::notRegistered;
        return true;
      case Mode::fails:
        *error = "refused";
        // `current` keeps its earlier value on failure. This is the one mode that writes through
        // `error`, so the pointer must not be null here.
        return false;
    }
    return false;
  }
};

}  // namespace kb::app::testing
