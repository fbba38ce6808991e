// Four-character codes and the event, class, property and status codes the bridge uses.
#pragma once

#include <QString>
#include <cstdint>

namespace kb::music::bridge {

// A four-character code in its natural order: "core" is 0x636f7265.
using FourCharCode = std::uint32_t;

// The array of 5 is four characters and the terminator, so a literal of another length does not
// compile. Each character goes through uint8_t because a plain char may be signed, and a negative
// one would spread its sign bits over the other three bytes.
constexpr FourCharCode fourCC(const char (&text)[5]) {
  return (FourCharCode(std::uint8_t(text[0])) << 24) | (FourCharCode(std::uint8_t(text[1])) << 16) |
         (FourCharCode(std::uint8_t(text[2])) << 8) | FourCharCode(std::uint8_t(text[3]));
}

// The reverse of fourCC: fourCCText(fourCC("core")) is "core".
QString fourCCText(FourCharCode code);

// The codes the bridge and the simulated app use.
namespace code {
inline constexpr FourCharCode kCoreSuite = fourCC("core");
inline constexpr FourCharCode kGetData = fourCC("getd");
inline constexpr FourCharCode kSetData = fourCC("setd");
inline constexpr FourCharCode kCoreEvents = fourCC("aevt");
inline constexpr FourCharCode kBundleId = fourCC("bund");
inline constexpr FourCharCode kDirectObject = fourCC("----");
inline constexpr FourCharCode kData = fourCC("data");
inline constexpr FourCharCode kErrorNumber = fourCC("errn");
inline constexpr FourCharCode kFormProperty = fourCC("prop");
inline constexpr FourCharCode kFormIndex = fourCC("indx");
// The two trailing spaces belong to the code. scopedTrackOver accepts this form alone, so
// references by index, name or property do not pass as tracks.
inline constexpr FourCharCode kFormUniqueId = fourCC("ID  ");
inline constexpr FourCharCode kFormName = fourCC("name");
inline constexpr FourCharCode kType = fourCC("type");
inline constexpr FourCharCode kEnum = fourCC("enum");
inline constexpr FourCharCode kLong = fourCC("long");
inline constexpr FourCharCode kComp = fourCC("comp");
inline constexpr FourCharCode kBool = fourCC("bool");
// kTrue and kFalse are types whose code is itself the value; kBool is a type with the value in its
// data.
inline constexpr FourCharCode kTrue = fourCC("true");
inline constexpr FourCharCode kFalse = fourCC("fals");
// The type of a default Descriptor; without data or parameters it ends a reference chain.
inline constexpr FourCharCode kNull = fourCC("null");
// The trailing space fills the fourth character and is part of the code.
inline constexpr FourCharCode kObjectSpecifier = fourCC("obj ");
inline constexpr FourCharCode kUtf8Text = fourCC("utf8");
// Same value as kCoreEvents, so the two cannot both be cases of one switch.
inline constexpr FourCharCode kAppleEvent = fourCC("aevt");
inline constexpr FourCharCode kWant = fourCC("want");
inline constexpr FourCharCode kForm = fourCC("form");
inline constexpr FourCharCode kSeld = fourCC("seld");
inline constexpr FourCharCode kFrom = fourCC("from");
inline constexpr FourCharCode kCurrentTrack = fourCC("pTrk");
inline constexpr FourCharCode kPersistentId = fourCC("pPIS");
inline constexpr FourCharCode kDatabaseId = fourCC("pDID");
inline constexpr FourCharCode kLoved = fourCC("pLov");
inline constexpr FourCharCode kTrackClass = fourCC("cTrk");
inline constexpr FourCharCode kLibraryPlaylist = fourCC("cLiP");
inline constexpr FourCharCode kFileTrack = fourCC("cFlT");
inline constexpr FourCharCode kUrlTrack = fourCC("cURT");
inline constexpr FourCharCode kSharedTrack = fourCC("cShT");
inline constexpr FourCharCode kSource = fourCC("cSrc");
inline constexpr FourCharCode kSubscriptionPlaylist = fourCC("cSuP");
inline constexpr FourCharCode kUserPlaylist = fourCC("cUsP");
// kPlaying and kPaused differ only in the case of their last letter, "kPSP" against "kPSp", so
// compare codes exactly and never ignore case.
inline constexpr FourCharCode kPlaying = fourCC("kPSP");
inline constexpr FourCharCode kStopped = fourCC("kPSS");
inline constexpr FourCharCode kPaused = fourCC("kPSp");
}  // namespace code

// Statuses of the event layer the bridge tells apart.
namespace status {
// Here the user or system has refused permission, while kConsentRequired means that the user would
// first have to be asked.
inline constexpr int kNotPermitted = -1743;
inline constexpr int kConsentRequired = -1744;
inline constexpr int kTimeout = -1712;
inline constexpr int kNoSuchObject = -1728;
inline constexpr int kParameterError = -50;
inline constexpr int kProcessNotFound = -600;
}  // namespace status

}  // namespace kb::music::bridge
