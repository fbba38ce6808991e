// The tray's line, heart and attention for each state, first row that applies winning.
#include <gtest/gtest.h>

#include "fakes/model_fakes.h"
#include "model/tray_status.h"
#include "platform/texts.h"

namespace kb::model {
namespace {

using companion::testing::obj;

const QString kReady = QStringLiteral("Local helper ready");
// The plain sharing state: paired, engine running, and a cloud object without a code, so no cloud
// sentence gets in the way. Rows that pass it while not ready show that an old good status cannot
// override the present trouble.
constexpr const char* kRunning = R"({"paired":true,"running":true,"cloud":{"state":"ready"}})";

// The rows fix this precedence: not ready, paused, cloud needing the user, not paired, cloud
// waiting, sharing, and last the plain ready line. Pairs of rows hold neighbours in place: the
// terms row has paired false and still shows the terms, while the unpaired row with a waiting
// cloud shows the pairing line. Moving a check in trayStatus changes which of these wins.
TEST(TrayStatus, FirstRowThatAppliesGivesTheLineTheHeartAndTheAttention) {
  const NowPlaying song{"mpv", "Blue in Green", "Miles Davis"};
  struct Case {
    const char* name;
    // Filled by position: ready, the message, connector given up, keyring unavailable, paused, the
    // last status, and the song. Three flags in a row have the same type, so swapping two of them
    // compiles and shows up just as a wrong expectation.
    TrayInput input;
    QString line;
    QString detail;
    // True needs running to be the boolean true and no earlier row to apply; the string "true" is
    // not enough. The song is shown as detail under the same condition, which is why the waiting
    // row passes a song and expects no detail.
    bool sharing;
    Attention attention;
  };
  const auto ready = [](const char* status, bool paused = false, std::optional<NowPlaying> playing = {}) {
    return TrayInput{true, QStringLiteral("Local helper ready"), false, false, paused, obj(status), playing};
  };
  const QString keyring = QStringLiteral("No keyring is running.");
  // Used both as the input's message and as the expected line: while the helper is not ready, its
  // message is shown unchanged.
  const QString generic =
      QStringLiteral("The connector could not complete that request. Check your connection and try again.");
  // This sentence and the next are the ones the cloud status gives for the same codes. They are
  // spelled out here, so a change of wording has to be made in both tests.
  const QString needsPairing = QStringLiteral("Cloud uploads paused. Pair again using a new code from KestrelBox Settings.");
  const QString terms =
      QStringLiteral("Cloud uploads paused. Open KestrelBox to accept updated terms, then check the connection.");
  const QString waiting = platform::text(platform::Text::cloudWaiting);
  const Case cases[] = {
      {"starting", {false, QStringLiteral(u"Starting companion…")}, QStringLiteral(u"Starting companion…"), {}, false,
       Attention::none},
      // A restart under backoff mends itself: no attention.
      {"restarting", {false, QStringLiteral(u"Connector stopped. Reconnecting…"), false, false, false, obj(kRunning)},
       QStringLiteral(u"Connector stopped. Reconnecting…"), {}, false, Attention::none},
      {"given up", {false, generic, true}, generic, {}, false, Attention::connectorGivenUp},
      {"keyring", {false, keyring, false, true}, keyring, {}, false, Attention::keyringUnavailable},
      // Not ready wins over a pause, and over what the last status said.
      {"not ready while paused", {false, generic, false, false, true, obj(kRunning)}, generic, {}, false,
       Attention::none},
      {"paused", ready(R"({"paired":true,"running":false})", true), "Connector paused. Reconnect to resume.", {}, false,
       Attention::none},
      {"paused beats the cloud",
       ready(R"({"paired":true,"running":false,"cloud":{"state":"action_required","code":"authorization_invalid"}})",
             true),
       "Connector paused. Reconnect to resume.", {}, false, Attention::none},
      {"cloud needs a new pairing",
       ready(R"({"paired":true,"running":true,"cloud":{"state":"action_required","code":"authorization_invalid"}})"),
       needsPairing, {}, false, Attention::cloudNeedsUser},
      {"cloud needs the terms",
       ready(R"({"paired":false,"running":true,"cloud":{"state":"action_required","code":"legal_acceptance_required"}})"),
       terms, {}, false, Attention::cloudNeedsUser},
      {"not paired", ready(R"({"paired":false,"running":false})"),
       "Not paired yet. Open Settings to pair with KestrelBox.", {}, false, Attention::none},
      {"not paired, cloud waiting",
       ready(R"({"paired":false,"running":false,"cloud":{"state":"backoff","code":"connection_unavailable"}})"),
       "Not paired yet. Open Settings to pair with KestrelBox.", {}, false, Attention::none},
      {"cloud waiting",
       ready(R"({"paired":true,"running":true,"cloud":{"state":"backoff","code":"connection_unavailable"}})", false,
             song),
       waiting, {}, false, Attention::none},
      // Until the first status, and while the engine does not run for another reason, nothing claims sharing.
      {"no status yet", ready("{}"), kReady, {}, false, Attention::none},
      {"engine not running", ready(R"({"paired":true,"running":false})"), kReady, {}, false, Attention::none},
      {"running as a string", ready(R"({"paired":true,"running":"true"})"), kReady, {}, false, Attention::none},
      {"sharing", ready(kRunning), "Sharing with KestrelBox", {}, true, Attention::none},
      // A cloud code of its own that has no sentence is no reason to stop saying it shares.
      {"unknown cloud code", ready(R"({"paired":true,"running":true,"cloud":{"state":"x","code":"other"}})"),
       "Sharing with KestrelBox", {}, true, Attention::none},
      {"sharing and playing", ready(kRunning, false, song), "Sharing with KestrelBox",
       QStringLiteral(u"mpv: Blue in Green — Miles Davis"), true, Attention::none},
      {"a player without a name", ready(kRunning, false, NowPlaying{"", "Blue in Green", "Miles Davis"}),
       "Sharing with KestrelBox",
       platform::text(platform::Text::playerStatePrefix) + QStringLiteral(u"Blue in Green — Miles Davis"), true,
       Attention::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TrayStatus status = trayStatus(c.input);
    EXPECT_EQ(status.line.toStdString(), c.line.toStdString());
    EXPECT_EQ(status.detail.toStdString(), c.detail.toStdString());
    EXPECT_EQ(status.sharing, c.sharing);
    EXPECT_EQ(status.attention, c.attention);
  }
}

// An empty detail adds no line of its own, so the first text ends without a trailing line break.
TEST(TrayStatus, TheToolTipIsTheNameThenTheLines) {
  EXPECT_EQ(TrayStatus{"Connector paused. Reconnect to resume."}.toolTip().toStdString(),
            "KestrelBox Companion\nConnector paused. Reconnect to resume.");
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // commas inside them would split the macro's arguments.
  EXPECT_EQ((TrayStatus{"Sharing with KestrelBox", QStringLiteral(u"mpv: A — B"), true}.toolTip().toStdString()),
            "KestrelBox Companion\nSharing with KestrelBox\nmpv: A \u2014 B");
}

// Line breaks, U+2028 and U+2029 among them, are removed and not replaced by a space, so
// "two\nlines\r" becomes "twolines". The limit is 80 UTF-16 units. The note U+1F3B5 takes two:
// after 79 letters it would end at 81, so the whole pair goes and 79 units remain; after 78 it
// ends exactly at 80 and stays.
TEST(TrayStatus, PlayerTextsAreShortAndOnOneLine) {
  const struct {
    QString in;
    QString out;
  } cases[] = {
      {"plain", "plain"},
      {"  padded\t", "padded"},
      {"two\nlines\r", "twolines"},
      {QStringLiteral(u"sep\u2028ar\u2029ated"), "separated"},
      {QString(80, u'a'), QString(80, u'a')},
      {QString(81, u'a'), QString(80, u'a')},
      // Cut before a pair that would be split.
      {QString(79, u'a') + QStringLiteral(u"\U0001F3B5"), QString(79, u'a')},
      {QString(78, u'a') + QStringLiteral(u"\U0001F3B5"), QString(78, u'a') + QStringLiteral(u"\U0001F3B5")},
  };
  for (const auto& c : cases) EXPECT_EQ(trayText(c.in).toStdString(), c.out.toStdString()) << c.in.toStdString();

  // The player, the title and the artist are each shortened on their own, not the joined line.
  // Here that gives 80 + 2 + 17 + 3 + 80 = 182 characters, so the detail as a whole may be longer
  // than 80.
  TrayInput input{true, "Local helper ready", false, false, false, obj(kRunning),
                  NowPlaying{QString(100, u'p'), "Title\nwith a break", QString(90, u'r')}};
  EXPECT_EQ(trayStatus(input).detail.toStdString(),
            QString(QString(80, u'p') + ": Titlewith a break" + QStringLiteral(u" — ") + QString(80, u'r')).toStdString());
}

}  // namespace
}  // namespace kb::model
