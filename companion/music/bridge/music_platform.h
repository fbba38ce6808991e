// MusicPlatform: the platform operations the bridge needs, the seam that the Music app or the simulation serves.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "music/bridge/descriptor.h"

// What the music bridge needs of the system, and nothing more. A build with the Music app serves it with the
// platform's events and scripting interface; elsewhere the simulated app serves it.
namespace kb::music::bridge {

inline constexpr int kReplyTimeoutTicks = 120;  // 2 s
inline constexpr int kSendMode = 19;            // wait for the reply, never interact with the user

// Raised by the platform when a read breaks down in a way that is not an event status.
struct PlatformException : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Each failed scripting event is reported once, with its status, to the view's delegate.
using FailedEventDelegate = std::function<void(std::int32_t status)>;

// One concrete track of the scripting view. Reads that fail report to the delegate and return an empty value.
class ScriptingTrack {
 public:
  virtual ~ScriptingTrack() = default;
  virtual QString name() = 0;
  virtual QString artist() = 0;
  virtual QString album() = 0;
  virtual double duration() = 0;  // seconds
  virtual QString persistentID() = 0;
  virtual std::int64_t databaseID() = 0;
  virtual std::int64_t id() = 0;
  // Raw data of the first element of the track's artworks; none when there is none or it is not bytes.
  virtual std::optional<QByteArray> firstArtworkRawData() = 0;
};

// The scripting view of the Music app: plain property reads of the player.
class ScriptingApplication {
 public:
  virtual ~ScriptingApplication() = default;
  virtual FourCharCode playerState() = 0;
  virtual double playerPosition() = 0;  // seconds
  // The current track resolved to a concrete track object; none after a reported failure.
  virtual std::shared_ptr<ScriptingTrack> currentTrack() = 0;
};

// The reply of a raw event, or the status of a failure to build or send it.
struct EventReply {
  std::int32_t sendStatus = 0;
  Descriptor reply;  // a record with "errn" and "----" when the app answered
};

class MusicPlatform {
 public:
  virtual ~MusicPlatform() = default;

  // running check: at least one Music app is running.
  virtual bool isMusicRunning() = 0;
  // permission check for "aevt"/"getd" on the Music app; 0 allowed, -1744 not yet asked, -1743 refused.
  virtual std::int32_t determinePermission(bool askUser) = 0;
  // scripting view with the given delegate of failed events, timeout 120 ticks, send mode 19.
  virtual std::unique_ptr<ScriptingApplication> makeScriptingApplication(FailedEventDelegate delegate) = 0;
  // raw "core" event ("getd" or "setd") on an object specifier; `data` is the boolean to set, for "setd".
  virtual EventReply sendEvent(FourCharCode eventId, const Descriptor& directObject, const Descriptor* data) = 0;
  // object specifier; none when it cannot be built.
  virtual std::optional<Descriptor> createObjectSpecifier(FourCharCode wantClass, const Descriptor& container,
                                                          FourCharCode form, const Descriptor& key);
  // thumbnail of image data from the full image, orientation applied, longest side at most 256 pixels; none when
  // the data is not an image.
  virtual std::optional<QImage> thumbnail(const QByteArray& data);
  // JPEG of the thumbnail at compression factor 0.75; empty when encoding fails.
  virtual QByteArray jpeg(const QImage& image);
};

}  // namespace kb::music::bridge
