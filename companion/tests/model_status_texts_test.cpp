// The sentences derived from the connector's state, byte for byte.
#include <gtest/gtest.h>

#include <limits>

#include "fakes/model_fakes.h"
#include "model/roon_discovery_state.h"
#include "model/status_texts.h"
#include "platform/texts.h"

namespace kb::model {

using protocol::JSONObject;

namespace {

using companion::testing::obj;

// Compares as UTF-8 so that a wrong apostrophe, ellipsis, arrow or dot shows in the failure.
#define EXPECT_TEXT(actual, expected) EXPECT_EQ((actual).toStdString(), std::string(expected))

// The sentences that name the computer come from the platform's table (checked there, byte for byte).
const std::string kIdle = platform::text(platform::Text::discoveryIdle).toStdString();
// These strings live at namespace scope because the tables below keep c_str() pointers into them.
// A pointer into a temporary would dangle before the loop reads it.
const std::string kFound = platform::text(platform::Text::discoveryFound).toStdString();
const std::string kDenied = platform::text(platform::Text::discoveryNetworkDenied).toStdString();
const std::string kCloudWaiting = platform::text(platform::Text::cloudWaiting).toStdString();
const std::string kScrobblingWaiting = platform::text(platform::Text::scrobblingWaiting).toStdString();

TEST(StatusTexts, EveryDiscoveryStateHasItsSentence) {
  // The rows are written by hand and the loop visits just these, so a state added to the enum
  // stays unchecked until it gets a row.
  const std::pair<RoonDiscoveryState, const char*> rows[] = {
      {RoonDiscoveryState::idle, kIdle.c_str()},
      {RoonDiscoveryState::searching, "Searching your local network for a Roon Server\u2026"},
      {RoonDiscoveryState::found, kFound.c_str()},
      {RoonDiscoveryState::notFound,
       "No Roon Server found. Check that it is running on the same network, then try Find Roon Server again. You "
       "can also enter its host:port above."},
      {RoonDiscoveryState::networkDenied, kDenied.c_str()},
      {RoonDiscoveryState::unavailable,
       "Local discovery is unavailable. Reconnect the companion, then try Find Roon Server again."},
  };
  for (const auto& [state, sentence] : rows) EXPECT_TEXT(message(state), sentence);
}

// The state field has no say: action_required or backoff without a usable code gives an empty
// sentence, while authorization_invalid gives its sentence even with no state beside it. Codes are
// matched exactly and by case, so AUTHORIZATION_INVALID, a number, null and an unknown word all
// give the empty text.
TEST(StatusTexts, CloudSentenceComesFromTheCodeOnly) {
  const std::pair<std::optional<const char*>, const char*> rows[] = {
      {std::nullopt, ""},
      {"{}", ""},
      {R"({"state":"action_required"})", ""},
      {R"({"state":"backoff","code":5})", ""},
      {R"({"code":null})", ""},
      {R"({"code":"AUTHORIZATION_INVALID"})", ""},
      {R"({"code":"something_else"})", ""},
      {R"({"code":"authorization_invalid"})",
       "Cloud uploads paused. Pair again using a new code from KestrelBox Settings."},
      {R"({"state":"action_required","code":"legal_acceptance_required"})",
       "Cloud uploads paused. Open KestrelBox to accept updated terms, then check the connection."},
      {R"({"state":"backoff","code":"connection_unavailable"})", kCloudWaiting.c_str()},
  };
  for (const auto& [input, sentence] : rows) {
    SCOPED_TRACE(input.value_or("nothing"));
    // An absent status and an empty object are separate inputs and are passed as such. For the
    // cloud both give the empty text; the scrobbling test below expects a different sentence for
    // each.
    EXPECT_TEXT(CloudStatus::message(input ? std::optional(obj(*input)) : std::nullopt), sentence);
  }
}

// A usable code outranks the enabled flag: storage_write_failed gives its sentence with no flag
// present. An empty or numeric code is ignored. The prefix storage_ picks the storage sentence,
// even when nothing follows it, while storagefull lacks the underscore and gets the waiting
// sentence. Just the boolean true switches scrobbling on; "true" and 1 read as off.
TEST(StatusTexts, ScrobblingSentenceAndCounters) {
  const char* kOff = "Scrobbling off. Enable Apple Music scrobbling in KestrelBox Settings.";
  // Counters lose their fraction and are shown from 1 to 100000: 1.9 shows as 1, 0.9 becomes 0 and
  // is left out, 100000.7 shows as 100000, and 100001 is left out rather than capped. A counter
  // that is text, null or a list is dropped without harming the others. The parts come in a fixed
  // order, pending, checking, ignored, dropped, whatever order the JSON has, and they also follow
  // the sentence for scrobbling that is off.
  const std::pair<std::optional<const char*>, std::string> rows[] = {
      {std::nullopt, "Enable Apple Music scrobbling in KestrelBox Settings."},
      {"{}", kOff},
      {R"({"enabled":false,"pending":2})", std::string(kOff) + " \u00b7 2 pending"},
      {R"({"enabled":"true"})", kOff},
      {R"({"enabled":1})", kOff},
      {R"({"enabled":true})", "Scrobbling to Last.fm"},
      {R"({"enabled":true,"code":""})", "Scrobbling to Last.fm"},
      {R"({"enabled":true,"code":7})", "Scrobbling to Last.fm"},
      {R"({"enabled":true,"code":"authorization_invalid"})",
       "Reconnect Last.fm in KestrelBox Settings to resume scrobbling."},
      {R"({"code":"storage_write_failed"})",
       "Scrobbling paused: local storage could not be saved. Restart the companion to retry."},
      {R"({"code":"storage_"})",
       "Scrobbling paused: local storage could not be saved. Restart the companion to retry."},
      {R"({"code":"storagefull"})", kScrobblingWaiting.c_str()},
      {R"({"enabled":true,"code":"connection_unavailable"})", kScrobblingWaiting.c_str()},
      {R"({"enabled":true,"pending":3,"ignored":1})",
       "Scrobbling to Last.fm \u00b7 3 pending \u00b7 1 plays not accepted by Last.fm"},
      {R"({"enabled":true,"pending":1,"checking":2,"dropped":4,"ignored":3})",
       "Scrobbling to Last.fm \u00b7 1 pending \u00b7 Checking 2 uncertain submissions \u00b7 3 plays not accepted "
       "by Last.fm \u00b7 4 plays expired or exceeded queue capacity"},
      {R"({"enabled":true,"pending":100000.7})", "Scrobbling to Last.fm \u00b7 100000 pending"},
      {R"({"enabled":true,"pending":100000})", "Scrobbling to Last.fm \u00b7 100000 pending"},
      {R"({"enabled":true,"pending":100001})", "Scrobbling to Last.fm"},
      {R"({"enabled":true,"pending":-1})", "Scrobbling to Last.fm"},
      {R"({"enabled":true,"pending":0.9})", "Scrobbling to Last.fm"},
      {R"({"enabled":true,"pending":1.9,"checking":"5","dropped":null,"ignored":[1]})",
       "Scrobbling to Last.fm \u00b7 1 pending"},
  };
  for (const auto& [input, sentence] : rows) {
    SCOPED_TRACE(input.value_or("nothing"));
    EXPECT_TEXT(ScrobblingStatus::message(input ? std::optional(obj(*input)) : std::nullopt), sentence);
  }
  // JSON text cannot carry these; a value built in memory can.
  for (double odd : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    // Converting infinity or NaN to an integer is undefined in C++, so such a value has to be
    // turned away before its fraction is cut. The sentence then reads as if there were no counter.
    JSONObject status{{QStringLiteral("enabled"), true}, {QStringLiteral("pending"), odd}};
    EXPECT_TEXT(ScrobblingStatus::message(status), "Scrobbling to Last.fm");
  }
}

// A label appears when the status holds a value of the right type. In the last row "yes", 1, a
// string and a list stand where booleans and objects belong, and each counts as missing. The
// scrobbling label depends on the Apple Music flag as well: with the flag set and no usable
// scrobbling object it falls back to the sentence for an absent status.
TEST(StatusTexts, ConnectionLabelsShowOnlyWhatTheStatusHolds) {
  struct Row {
    bool ready;
    const char* status;
    bool appleMusic;
    const char* helper;
    // An empty optional means that the label must be absent, which is not the same as a label with
    // empty text. The helper label has no such case and is expected in each row.
    std::optional<const char*> pairing, cloud, connector, scrobbling;
  };
  const Row rows[] = {
      {false, "{}", false, "Local helper: unavailable", {}, {}, {}, {}},
      {false,
       "{}",
       true,
       "Local helper: unavailable",
       {},
       {},
       {},
       "Enable Apple Music scrobbling in KestrelBox Settings."},
      {true,
       R"({"paired":true,"running":false,"cloud":{"state":"ready"},"scrobbling":{"enabled":true,"pending":2}})",
       true,
       "Local helper: ready",
       "Cloud: paired",
       {},
       "Connector: paused",
       "Scrobbling to Last.fm \u00b7 2 pending"},
      {true,
       R"({"paired":false,"running":true,"cloud":{"state":"backoff","code":"connection_unavailable"}})",
       false,
       "Local helper: ready",
       "Cloud: not paired",
       kCloudWaiting.c_str(),
       "Connector: running",
       {}},
      {true,
       R"({"paired":"yes","running":1,"cloud":"connection_unavailable","scrobbling":[]})",
       true,
       "Local helper: ready",
       {},
       {},
       {},
       "Enable Apple Music scrobbling in KestrelBox Settings."},
  };
  // Both sides are turned into optional std::string. Comparing optional const char* values would
  // compare addresses instead of the characters.
  auto text = [](const std::optional<QString>& label) {
    return label ? std::optional(label->toStdString()) : std::nullopt;
  };
  auto want = [](std::optional<const char*> s) { return s ? std::optional(std::string(*s)) : std::nullopt; };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    ConnectionLabels labels = ConnectionLabels::from(row.ready, obj(row.status), row.appleMusic);
    EXPECT_TEXT(labels.localHelper, row.helper);
    EXPECT_EQ(text(labels.cloudPairing), want(row.pairing));
    EXPECT_EQ(text(labels.cloudState), want(row.cloud));
    EXPECT_EQ(text(labels.connector), want(row.connector));
    EXPECT_EQ(text(labels.scrobbling), want(row.scrobbling));
  }
}

}  // namespace
}  // namespace kb::model
