// Connection, permission and the raw events the bridge sends to address one particular track.
#include <chrono>

#include "music/bridge/descriptor_shapes.h"
#include "music/bridge/music_bridge.h"

namespace kb::music::bridge {

// The clock and sleep are monotonic, so an adjustment of the system time cannot stretch or shorten
// a confirmation; only unixMillis follows the wall clock.
BridgeTiming BridgeTiming::system() {
  return BridgeTiming{systemUptimeClock(), threadSleep(), [] {
                        return std::int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
                      }};
}

KBMusicBridge::KBMusicBridge(std::shared_ptr<MusicPlatform> platform, BridgeTiming timing)
    : platform_(std::move(platform)), timing_(std::move(timing)) {}

KBMusicBridge::~KBMusicBridge() = default;

// Keeps the first failure of a sequence, so later ones that follow from it cannot hide the cause.
// It stays set until connect or displayFavorite clears it, and matches and readFavorite give up
// while it is set.
void KBMusicBridge::eventDidFail(const MusicFailure& failure) {
  if (!lastError_) lastError_ = failure;
}

// Any status other than 0 and "consent required" counts as a denial, including statuses that have
// nothing to do with a refusal.
bool KBMusicBridge::permission(bool askUser, MusicFailure* error) {
  const std::int32_t status = platform_->determinePermission(askUser);
  lastPermissionStatus_ = status;
  if (status == 0) return true;
  report(error, failure(status == status::kConsentRequired ? "automation_required" : "automation_denied"));
  return false;
}

bool KBMusicBridge::requestPermission(MusicFailure* error) {
  try {
    return permission(true, error);
  } catch (const std::exception&) {
    report(error, failure("music_unavailable"));
    return false;
  }
}

bool KBMusicBridge::connect(MusicFailure* error) {
  if (!platform_->isMusicRunning()) {
    report(error, failure("music_not_running"));
    return false;
  }
  // Asks without prompting the user; only requestPermission may bring up the consent dialog.
  if (!permission(false, error)) return false;
  // The view is made once and reused by later calls. Its delegate captures this, which holds
  // because the bridge owns the view and cannot be copied.
  if (!application_) {
    application_ = platform_->makeScriptingApplication(
        [this](std::int32_t status) { eventDidFail(MusicFailure::eventStatus(status)); });
  }
  // Starts a new sequence: without this, a failure left from an earlier call would make every
  // later matches return false.
  lastError_.reset();
  if (application_) return true;
  report(error, failure("music_unavailable"));
  return false;
}

// With no recorded failure the number is 0 and the result is "music_unavailable". That happens
// when the event succeeded but its value was not a boolean.
MusicFailure KBMusicBridge::mappedError() const {
  const qint64 number = lastErrorNumber();
  if (number == status::kNotPermitted) return failure("automation_denied");
  if (number == status::kTimeout) return failure("music_timeout");
  return failure("music_unavailable");
}

// Sends one get or set and folds three kinds of failure into one status: sending failed, the reply
// carries an error number, or a get came back without a direct object. Each is recorded through
// eventDidFail and gives nullopt.
std::optional<Descriptor> KBMusicBridge::event(FourCharCode eventId, const Descriptor& target,
                                               std::optional<bool> value) {
  const Descriptor data = Descriptor::boolean(value.value_or(false));
  const EventReply reply = platform_->sendEvent(eventId, target, value ? &data : nullptr);
  std::int32_t status = reply.sendStatus;
  const Descriptor* direct = nullptr;
  if (status == 0) {
    if (const Descriptor* errn = reply.reply.param(code::kErrorNumber)) {
      // An error number of another type than a 32-bit integer still counts as a failure, as a
      // parameter error. An explicit 0 means success.
      auto number = errn->type() == code::kLong ? errn->dataAsInt32() : std::nullopt;
      status = number.value_or(status::kParameterError);
    }
  }
  if (status == 0) {
    direct = reply.reply.param(code::kDirectObject);
    if (eventId == code::kGetData && direct == nullptr) status = -1701;  // no such parameter
  }
  if (status != 0) {
    eventDidFail(MusicFailure::eventStatus(status));
    return std::nullopt;
  }
  if (eventId == code::kGetData) return *direct;
  // A set has no value to return; the empty descriptor only tells success from nullopt.
  return Descriptor();
}

// Builds the specifier "this property of container" and sends a get, or a set when value is given.
// A null container addresses the application itself, as displayFavorite does for the current
// track.
std::optional<Descriptor> KBMusicBridge::property(FourCharCode property, const Descriptor* container,
                                                  std::optional<bool> value) {
  const Descriptor application;
  auto specifier = platform_->createObjectSpecifier(code::kFormProperty, container ? *container : application,
                                                    code::kFormProperty, Descriptor::typeCode(property));
  if (!specifier) {
    eventDidFail(MusicFailure::eventStatus(status::kParameterError));
    return std::nullopt;
  }
  return event(value ? code::kSetData : code::kGetData, *specifier, value);
}

// Addresses a track by its unique id in the first library playlist and returns it only if the
// answer is a library file. The shape of the answer goes into diagnostics in either case, so a
// rejected or failed lookup can still be examined.
std::optional<Descriptor> KBMusicBridge::libraryFile(std::int64_t trackId, QJsonObject& diagnostics) {
  std::optional<Descriptor> result;
  auto playlist =
      platform_->createObjectSpecifier(code::kLibraryPlaylist, Descriptor(), code::kFormIndex, Descriptor::int32(1));
  // Ids that fit are sent as 32-bit integers, the rest as 64-bit: 2147483647 goes out as int32,
  // 2147483648 as int64.
  const bool fits32 = trackId >= INT32_MIN && trackId <= INT32_MAX;
  const Descriptor key = fits32 ? Descriptor::int32(std::int32_t(trackId)) : Descriptor::int64(trackId);
  std::optional<Descriptor> track;
  if (playlist) track = platform_->createObjectSpecifier(code::kTrackClass, *playlist, code::kFormUniqueId, key);
  if (!track) {
    eventDidFail(MusicFailure::eventStatus(status::kParameterError));
  } else {
    result = event(code::kGetData, *track, std::nullopt);
  }
  const DescriptorShape shape = KBMusicDescriptorDiagnosticShape(result ? &*result : nullptr);
  diagnostics["libraryDescriptorType"] = qint64(shape.descriptorType);
  diagnostics["libraryReferenceClass"] = qint64(shape.referenceClass);
  if (result && KBMusicDescriptorIsLibraryFile(&*result)) return result;
  return std::nullopt;
}

namespace {
std::optional<QString> textValue(const std::optional<Descriptor>& d) {
  if (!d || d->isRecord() || d->type() != code::kUtf8Text) return std::nullopt;
  return QString::fromUtf8(d->data());
}
bool longEquals(const std::optional<Descriptor>& d, std::int64_t expected) {
  if (!d || d->type() != code::kLong) return false;
  auto v = d->dataAsInt32();
  return v && *v == expected;
}
}  // namespace

// True only if the descriptor still yields both ids noted at capture. It does not clear
// lastError_, so a failure recorded earlier in the sequence also makes it false.
bool KBMusicBridge::matches(const KBCapturedTrack& captured) {
  const Descriptor* descriptor = captured.descriptor ? &*captured.descriptor : nullptr;
  if (!KBMusicDescriptorIsReadableTrack(descriptor)) return false;
  auto persistent = property(code::kPersistentId, descriptor);
  auto database = property(code::kDatabaseId, descriptor);
  if (lastError_) return false;
  // A missing or wrongly typed answer becomes nullopt or false here, so it counts as a mismatch
  // and never as a match.
  return textValue(persistent) == captured.persistentID && longEquals(database, captured.databaseID);
}

// Does not check identity itself; callers run matches first. Nullopt covers both a failed event
// and an answer that is not a boolean.
std::optional<bool> KBMusicBridge::readFavorite(const KBCapturedTrack& captured) {
  const Descriptor* descriptor = captured.descriptor ? &*captured.descriptor : nullptr;
  auto loved = property(code::kLoved, descriptor);
  if (lastError_ || !loved) return std::nullopt;
  return KBMusicDescriptorBooleanValue(&*loved);
}

// Reads the flag of whatever is playing now, and only if that is the expected track. The ids are
// read before and after the flag, because the current track can change between events; if either
// reading differs, the value is dropped rather than credited to the wrong track.
std::optional<bool> KBMusicBridge::displayFavorite(const QString& persistentID, std::int64_t databaseID) {
  if (persistentID.size() != kPersistentIdLength || databaseID < 1) return std::nullopt;
  lastError_.reset();
  auto current = property(code::kCurrentTrack, nullptr);
  if (lastError_ || !current || !KBMusicDescriptorIsReadableTrack(&*current)) return std::nullopt;
  if (textValue(property(code::kPersistentId, &*current)) != persistentID) return std::nullopt;
  if (!longEquals(property(code::kDatabaseId, &*current), databaseID)) return std::nullopt;
  auto loved = property(code::kLoved, &*current);
  auto persistentAgain = property(code::kPersistentId, &*current);
  auto databaseAgain = property(code::kDatabaseId, &*current);
  // One check covers the three reads above, since lastError_ keeps the first failure among them.
  if (lastError_ || !loved) return std::nullopt;
  auto value = KBMusicDescriptorBooleanValue(&*loved);
  if (!value || textValue(persistentAgain) != persistentID || !longEquals(databaseAgain, databaseID)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace kb::music::bridge
