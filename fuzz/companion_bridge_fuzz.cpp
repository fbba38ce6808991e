// libFuzzer entry for the music bridge over a lying Music app: every answer of the platform (running, permission,
// the player's state and position, the current track's texts, numbers and artwork, and the descriptor trees of raw
// event replies) comes from the input. The bridge reads, captures, reads and writes a favorite and converts
// artwork; each reading it gives is one the connector accepts, and its diagnostics convert and encode.
#include <QJsonArray>
#include <QJsonDocument>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "companion_fuzz.h"
#include "music/bridge/descriptor_shapes.h"
#include "music/bridge/music_bridge.h"
#include "music/bridge/scripting_music_access.h"

namespace {

namespace code = kb::music::bridge::code;
namespace status = kb::music::bridge::status;
using kb::fuzz::check;
using kb::fuzz::someText;
using namespace kb::music::bridge;

// Codes worth meeting often, since random 32-bit values would hardly ever hit one. kNull stays
// first: it is what anyCode gives once the input has run out.
const FourCharCode kCodes[] = {code::kNull,      code::kObjectSpecifier, code::kLong,      code::kBool,
                               code::kTrue,      code::kFalse,           code::kEnum,      code::kType,
                               code::kUtf8Text,  code::kFormUniqueId,    code::kFormIndex, code::kFormProperty,
                               code::kFileTrack, code::kUrlTrack,        code::kSharedTrack, code::kSource,
                               code::kSubscriptionPlaylist, code::kUserPlaylist, code::kTrackClass,
                               code::kLibraryPlaylist, code::kLoved,     code::kCurrentTrack, code::kWant,
                               code::kForm,      code::kSeld,            code::kFrom,      code::kErrorNumber,
                               code::kDirectObject, code::kComp,         code::kAppleEvent};

// About nine draws in ten come from the table; the rest are arbitrary values, so unknown codes are
// met too.
FourCharCode anyCode(FuzzedDataProvider& in) {
  return in.ConsumeIntegralInRange(0, 9) < 9 ? kCodes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kCodes) - 1)]
                                             : in.ConsumeIntegral<FourCharCode>();
}

// Builds a random descriptor by recursion. Used-up input makes each draw return its lowest value,
// which is case 0, an empty descriptor, so building ends by itself.
Descriptor tree(FuzzedDataProvider& in, int depth = 0) {
  // Cases 7 and 8 are the ones that nest, and they are on offer only at depths 0 to 3. A node at
  // depth 4 is a leaf, so a tree has at most five levels.
  switch (in.ConsumeIntegralInRange(0, depth < 4 ? 8 : 6)) {
    case 0:
      return Descriptor();
    case 1:
      return Descriptor::int32(in.ConsumeIntegral<std::int32_t>());
    case 2:
      return Descriptor::int64(in.ConsumeIntegral<std::int64_t>());
    case 3:
      return Descriptor::boolean(in.ConsumeBool());
    case 4:
      return Descriptor::text(someText(in, 20));
    case 5:
      return Descriptor::enumerated(anyCode(in));
    case 6: {
      // Zero to nine bytes under any code, so the length often does not fit the type, such as
      // three bytes labelled as a kLong.
      const std::string bytes = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(0, 9));
      return Descriptor::withData(anyCode(in), QByteArray::fromStdString(bytes));
    }
    case 7:
      return makeObjectSpecifier(anyCode(in), tree(in, depth + 1), anyCode(in), tree(in, depth + 1));
    default: {
      Descriptor record = Descriptor::record(anyCode(in));
      // Keys are drawn independently, so the same one can be put twice in a record.
      for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) record.putParam(anyCode(in), tree(in, depth + 1));
      return record;
    }
  }
}

std::int32_t anyStatus(FuzzedDataProvider& in) {
  // Zero is listed three times, so a third of the table draws report success even where a failure
  // is being delivered.
  static const std::int32_t kStatus[] = {0, 0, 0, status::kNotPermitted, status::kConsentRequired, status::kTimeout,
                                         status::kNoSuchObject, status::kParameterError, status::kProcessNotFound};
  return in.ConsumeIntegralInRange(0, 9) < 9 ? kStatus[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kStatus) - 1)]
                                             : in.ConsumeIntegral<std::int32_t>();
}

double anyNumber(FuzzedDataProvider& in) {
  // Includes negative and extreme values. 1e308 is finite, but multiplied by 1000 it overflows to
  // infinity, so arithmetic on an answer can leave the finite range.
  static const double kNumbers[] = {0, 1.5, 245, -1, 1e308, -1e308, 604800.001, 6.5e11, 1e-300};
  // ConsumeFloatingPoint draws between the lowest and the highest finite double, so neither NaN
  // nor infinity comes from here.
  return in.ConsumeBool() ? kNumbers[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kNumbers) - 1)]
                          : in.ConsumeFloatingPoint<double>();
}

// A track whose getters each draw a new answer, so asking twice can give two different names or
// ids. Each getter calls fail() first and gives an empty or zero value when that returns true.
class LyingTrack : public ScriptingTrack {
 public:
  LyingTrack(FuzzedDataProvider& in, FailedEventDelegate delegate) : in_(in), delegate_(std::move(delegate)) {}
  QString name() override { return fail() ? QString() : text(); }
  QString artist() override { return fail() ? QString() : text(); }
  QString album() override { return fail() ? QString() : text(); }
  double duration() override { return fail() ? 0 : anyNumber(in_); }
  QString persistentID() override {
    // Half the time the id is the same fixed one, so separate readings can agree on a track.
    // Otherwise it is text of up to 17 characters, one more than the fixed id has.
    return fail() ? QString() : in_.ConsumeBool() ? QStringLiteral("00000000000000AB") : someText(in_, 17);
  }
  // Only eight values, so negative ids, zero and repeats all turn up often.
  std::int64_t databaseID() override { return fail() ? 0 : in_.ConsumeIntegralInRange<std::int64_t>(-2, 5); }
  std::int64_t id() override { return fail() ? 0 : in_.ConsumeIntegralInRange<std::int64_t>(-2, 5); }
  std::optional<QByteArray> firstArtworkRawData() override {
    // No artwork is a normal answer here, separate from a failure; the bytes given below may also
    // be empty.
    if (fail() || in_.ConsumeBool()) return std::nullopt;
    return QByteArray::fromStdString(in_.ConsumeBytesAsString(in_.ConsumeIntegralInRange<std::size_t>(0, 64)));
  }

 private:
  // Fails about one call in sixteen, in one of two ways: by throwing, or by telling the delegate a
  // status and letting the getter return its empty value. Once the input is used up, every call
  // takes the second way, with status 0.
  bool fail() {
    if (in_.ConsumeIntegralInRange(0, 15) != 0) return false;
    // The entry point does not catch this, so the bridge has to handle it; an exception that
    // escapes ends the run as a crash.
    if (in_.ConsumeBool()) throw PlatformException("lying track");
    delegate_(anyStatus(in_));
    return true;
  }
  QString text() { return in_.ConsumeIntegralInRange(0, 7) == 0 ? kb::fuzz::anyText(in_, 12) : someText(in_, 24); }
  FuzzedDataProvider& in_;
  FailedEventDelegate delegate_;
};

class LyingApplication : public ScriptingApplication {
 public:
  LyingApplication(FuzzedDataProvider& in, FailedEventDelegate delegate) : in_(in), delegate_(std::move(delegate)) {}
  FourCharCode playerState() override {
    static const FourCharCode kStates[] = {code::kPlaying, code::kPaused, code::kStopped};
    if (fail()) return 0;
    // Mostly one of the three known states, otherwise any code, even one that is no player state
    // at all.
    return in_.ConsumeIntegralInRange(0, 7) < 7 ? kStates[in_.ConsumeIntegralInRange(0, 2)] : anyCode(in_);
  }
  double playerPosition() override { return fail() ? 0 : anyNumber(in_); }
  std::shared_ptr<ScriptingTrack> currentTrack() override {
    // Null comes either after a reported failure or, about one time in eight, with no failure
    // reported at all.
    if (fail() || in_.ConsumeIntegralInRange(0, 7) == 0) return nullptr;
    // A new object for each call, drawing from the same input and reporting to the same delegate
    // as the application.
    return std::make_shared<LyingTrack>(in_, delegate_);
  }

 private:
  bool fail() {
    if (in_.ConsumeIntegralInRange(0, 15) != 0) return false;
    if (in_.ConsumeBool()) throw PlatformException("lying app");
    delegate_(anyStatus(in_));
    return true;
  }
  FuzzedDataProvider& in_;
  FailedEventDelegate delegate_;
};

// The root of the made-up platform. The application and tracks it hands out share its reference to
// the input, so the order in which the bridge asks decides which bytes answer which question.
class LyingPlatform : public MusicPlatform {
 public:
  explicit LyingPlatform(FuzzedDataProvider& in) : in_(in) {}
  bool isMusicRunning() override { return in_.ConsumeIntegralInRange(0, 15) != 0; }
  // Permission is granted about fifteen times in sixteen, whether or not the caller wanted a
  // prompt, so that most runs get beyond this step.
  std::int32_t determinePermission(bool) override { return in_.ConsumeIntegralInRange(0, 15) != 0 ? 0 : anyStatus(in_); }
  std::unique_ptr<ScriptingApplication> makeScriptingApplication(FailedEventDelegate delegate) override {
    return std::make_unique<LyingApplication>(in_, std::move(delegate));
  }
  // The reply does not depend on the event code or the value sent, so the bridge can be given an
  // answer that has nothing to do with its question.
  EventReply sendEvent(FourCharCode, const Descriptor& directObject, const Descriptor*) override {
    // Whatever comes in is looked at as the bridge would look at its own trees.
    (void)KBMusicDescriptorDiagnosticShape(&directObject);
    (void)KBMusicDescriptorDiagnosticChain(&directObject);
    EventReply reply;
    // Chosen apart from the reply, so a failed send can still carry a full reply and a successful
    // one an empty reply.
    reply.sendStatus = in_.ConsumeIntegralInRange(0, 7) == 0 ? anyStatus(in_) : 0;
    // Half the replies are event records that may have an error number, a direct object, both or
    // neither, each holding any tree. The other half are any tree in place of a record.
    if (in_.ConsumeBool()) {
      reply.reply = Descriptor::record(code::kAppleEvent);
      if (in_.ConsumeIntegralInRange(0, 3) == 0) reply.reply.putParam(code::kErrorNumber, tree(in_));
      if (in_.ConsumeIntegralInRange(0, 5) != 0) reply.reply.putParam(code::kDirectObject, tree(in_));
    } else {
      reply.reply = tree(in_);
    }
    return reply;
  }

 private:
  FuzzedDataProvider& in_;
};

// The readers' results are dropped, as no answer is wrong for a random tree; they only have to
// return. What is checked is that a copy equals its source.
void checkTree(const Descriptor& d) {
  (void)KBMusicDescriptorIsReadableTrack(&d);
  (void)KBMusicDescriptorBooleanValue(&d);
  (void)KBMusicDescriptorDiagnosticShape(&d);
  (void)QJsonDocument(QJsonObject{{"chain", KBMusicDescriptorDiagnosticChain(&d)}}).toJson();
  check(Descriptor(d) == d);
}

void checkReading(const std::optional<QJsonObject>& reading) {
  // Giving no reading is a valid outcome over such a platform.
  if (!reading) return;
  kb::fuzz::connectorAccepts(toJSONObject(*reading));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kb::fuzz::startQt();
  FuzzedDataProvider in(data, size);
  // Takes its bytes before the bridge is made. Moving this call would change what saved inputs
  // mean.
  checkTree(tree(in));
  // The time in seconds, shared by the three functions below and moved on by the rounds.
  auto now = std::make_shared<double>(1000.0);
  // Waiting adds to the clock instead of sleeping, so timeouts pass at once and a run repeats
  // exactly. The last function starts at 1,700,000,000,000 + 1000 * 1000 = 1,700,001,000,000
  // milliseconds.
  const BridgeTiming timing{[now] { return *now; }, [now](double s) { *now += s; },
                            [now] { return std::int64_t(1'700'000'000'000 + *now * 1000); }};
  auto platform = std::make_shared<LyingPlatform>(in);
  KBMusicBridge bridge(platform, timing);
  // One bridge serves up to four rounds, so what it keeps from one round is met by the next.
  for (int round = 0; round < 4 && in.remaining_bytes() > 0; ++round) {
    MusicFailure error = MusicFailure::code("music_unavailable");
    switch (in.ConsumeIntegralInRange(0, 4)) {
      case 0:
        (void)bridge.requestPermission(&error);
        break;
      case 1:
      case 2: {
        const std::optional<QJsonObject> reading = bridge.readSnapshot(&error);
        checkReading(reading);
        // A reading without a track gives an empty reference, as missing JSON keys convert to
        // empty values; no reading gives "none". The clock then moves 0 to 20 seconds, so the
        // reference is used at different ages.
        const QString ref =
            reading ? reading->value("track").toObject().value("trackRef").toString() : QStringLiteral("none");
        *now += in.ConsumeIntegralInRange(0, 20);
        if (in.ConsumeBool()) {
          (void)bridge.favoriteForTrackRef(ref, &error);
        } else {
          (void)bridge.setFavorite(in.ConsumeBool(), ref, [] { return true; }, &error);
        }
        break;
      }
      case 3: {
        checkReading(bridge.readPlaybackSnapshot(&error));
        const QJsonObject artwork = bridge.readArtworkSnapshot(&error);
        (void)kb::protocol::JSONValue(toJSONObject(artwork)).toJSON();
        break;
      }
      // Lets just over a minute pass without a call, so the next round finds older state in the
      // bridge.
      default:
        *now += 61;
        break;
    }
    (void)kb::protocol::JSONValue(toJSONObject(bridge.favoriteDiagnostics())).toJSON();
  }
  return 0;
}
