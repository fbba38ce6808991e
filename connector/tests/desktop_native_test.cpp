// "nativeSnapshot" frames: the checks in their order, ordering of the stream, the zone built
// from a frame, favorites and artwork.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/base64.h"
#include "base/json.h"
#include "desktop/merge.h"
#include "desktop/native_frame.h"
#include "desktop_payload.h"
#include "testing/roon-core/core.h"

namespace kb::desktop {
namespace {

using kb::testing::PayloadOf;

using namespace std::chrono_literals;

// Feeds JSON payloads to readNativeFrame and checks which are refused and what zone the accepted
// ones yield. A case starts from a valid frame and track, changes a member or two, and reads the
// result against a nativeStream, which holds the current run, the accepted controller, and the
// last sequence and time. Reading does not move the stream; acceptFrame does that afterwards, so
// tests about order go through offer, which does both. Two parameterized tables cover the refusals
// and the favorite states, and the remaining tests cover limits, text cleaning, artwork and
// ordering.
const std::string kRun = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

std::string jsonString(std::string_view s) {
  json::Writer w;
  w.string(s);
  return w.take();
}

// A JSON object built member by member from raw JSON values, in insertion order.
class Object {
 public:
  // Replaces an existing member in place, so a case can override a default without creating a
  // duplicate key. The raw text is written out verbatim, which lets cases pass numbers such as
  // 1e400 or 604800000.5 exactly as typed.
  Object& set(const std::string& key, std::string raw) {
    for (auto& m : members_) {
      if (m.first == key) {
        m.second = std::move(raw);
        return *this;
      }
    }
    members_.emplace_back(key, std::move(raw));
    return *this;
  }
  Object& text(const std::string& key, std::string_view value) { return set(key, jsonString(value)); }
  // Makes the member absent, which is a different input from setting it to null. An unknown key is
  // ignored.
  Object& drop(const std::string& key) {
    std::erase_if(members_, [&](const auto& m) { return m.first == key; });
    return *this;
  }
  std::string json() const {
    std::string out = "{";
    // The text is longer than "{" from the second member on, and that is when a comma is due.
    for (const auto& [k, v] : members_) out += (out.size() > 1 ? "," : "") + jsonString(k) + ":" + v;
    return out + "}";
  }

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

// A valid track with a writable favorite that is not set, and without artwork.
Object track() {
  Object t;
  t.text("name", "Song").text("artist", "Artist").text("album", "Album").text("trackRef", "ref-1");
  t.set("favorited", "false").set("favoriteWritable", "true");
  return t;
}

class NativeFrameTest : public ::testing::Test {
 protected:
  std::int64_t now() const { return UnixMillis(clock.now()); }

  // A valid playing frame at the clock's time; change what a case needs.
  Object frame(std::optional<Object> t = track()) const {
    Object f;
    f.text("provider", "applemusic").text("generation", "ctl-1").text("nativeGeneration", kRun);
    f.text("state", "playing").set("updatedAt", std::to_string(now()));
    // The fraction is deliberate: BuildsThePlayingZone expects 1500.75 to be read as 1500.
    f.set("positionMs", "1500.75").set("durationMs", "200000");
    // With std::nullopt the "track" key is left out, so a caller can add its own track later.
    if (t) f.set("track", t->json());
    return f;
  }

  // Being const, this cannot move the fixture's stream, so repeated reads are judged against the
  // same state.
  kb::Result<nativeFrame> read(const Object& f) const { return readNativeFrame(PayloadOf(f.json()), stream, clock); }
  kb::Result<nativeFrame> read(const std::string& raw) const { return readNativeFrame(PayloadOf(raw), stream, clock); }

  // Reads and, when accepted, moves the stream on as the engine does.
  bool offer(const Object& f) {
    auto got = read(f);
    // A refused frame must leave the stream as it was, otherwise it would block the valid frames
    // that follow.
    if (got) acceptFrame(stream, *got);
    return got.ok();
  }

  ManualClock clock;
  // A new run: no controller pinned yet, and sequence and time at zero.
  nativeStream stream{kRun, "", 0, 0};
};

struct RejectCase {
  std::string name;
  // Edits the frame, the track or the stream in place. The track is not yet inside the frame at
  // this point, so changes to either one count.
  std::function<void(Object& frame, Object& track, nativeStream& stream, std::int64_t now)> change;
};

class FrameRejected : public NativeFrameTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(FrameRejected, WithInvalidNativeSnapshot) {
  Object t = track();
  Object f = frame(std::nullopt);
  GetParam().change(f, t, stream, now());
  // Added after the change, because the frame holds the track as finished JSON text and would not
  // see later edits to it.
  f.set("track", t.json());
  // Copied after the change, since "otherController" sets the controller itself. The test is that
  // reading adds nothing to that.
  nativeStream before = stream;
  auto got = read(f);
  ASSERT_FALSE(got.ok()) << f.json();
  EXPECT_EQ(got.error().message(), "invalid_native_snapshot");
  EXPECT_EQ(stream.controller, before.controller);
  EXPECT_EQ(stream.sequence, before.sequence);
}

// One character over the 128 that LimitsAreInclusive accepts for "generation" and "trackRef".
const std::string k129(129, 'g');

// Some cases sit just past a limit. "justOverTenSecondsOld" appends ".5" to now - 10001: with now
// at 1700000000000 the stamp is 1699999989999.5, which is 10000.5 ms old, so the fraction has to
// count in the age check. "durationOverSevenDays" is half a millisecond above 7 * 86400000 =
// 604800000. "tooLarge" fails on the size of the whole payload, as overlong artwork alone merely
// loses the cover. "otherController" leaves the frame valid and pins a different controller in the
// stream.
INSTANTIATE_TEST_SUITE_P(
    Checks, FrameRejected,
    ::testing::Values(
        RejectCase{"tooLarge", [](Object& f, Object& t, auto&, auto) { t.text("artworkBase64", std::string(262144, 'A')); }},
        RejectCase{"unknownKey", [](Object& f, Object&, auto&, auto) { f.set("volume", "3"); }},
        RejectCase{"unknownTrackKey", [](Object&, Object& t, auto&, auto) { t.set("rating", "5"); }},
        RejectCase{"wrongType", [](Object& f, Object&, auto&, auto) { f.text("positionMs", "1"); }},
        RejectCase{"favoriteWritableNotBoolean", [](Object&, Object& t, auto&, auto) { t.text("favoriteWritable", "yes"); }},
        RejectCase{"negativeSequence", [](Object& f, Object&, auto&, auto) { f.set("sequence", "-1"); }},
        RejectCase{"fractionalSequence", [](Object& f, Object&, auto&, auto) { f.set("sequence", "1.5"); }},
        RejectCase{"otherProvider", [](Object& f, Object&, auto&, auto) { f.text("provider", "roon"); }},
        RejectCase{"noGeneration", [](Object& f, Object&, auto&, auto) { f.drop("generation"); }},
        RejectCase{"blankGeneration", [](Object& f, Object&, auto&, auto) { f.text("generation", " \u3000 "); }},
        RejectCase{"generationTooLong", [](Object& f, Object&, auto&, auto) { f.text("generation", k129); }},
        RejectCase{"generationControl", [](Object& f, Object&, auto&, auto) { f.text("generation", "ctl\u00851"); }},
        RejectCase{"previousStart", [](Object& f, Object&, auto&, auto) { f.text("nativeGeneration", "ZYXWVUTSRQPONMLKJIHGFEDCBA"); }},
        RejectCase{"otherController", [](Object&, Object&, nativeStream& s, auto) { s.controller = "ctl-0"; }},
        RejectCase{"elevenSecondsOld", [](Object& f, Object&, auto&, std::int64_t now) { f.set("updatedAt", std::to_string(now - 11000)); }},
        RejectCase{"justOverTenSecondsOld", [](Object& f, Object&, auto&, std::int64_t now) { f.set("updatedAt", std::to_string(now - 10001) + ".5"); }},
        RejectCase{"threeSecondsAhead", [](Object& f, Object&, auto&, std::int64_t now) { f.set("updatedAt", std::to_string(now + 3000)); }},
        RejectCase{"updatedAtTooBig", [](Object& f, Object&, auto&, auto) { f.set("updatedAt", "1e400"); }},
        RejectCase{"codeTooLong", [](Object& f, Object&, auto&, auto) { f.text("code", std::string(101, 'c')); }},
        RejectCase{"codeControl", [](Object& f, Object&, auto&, auto) { f.text("code", "a\tb"); }},
        RejectCase{"negativePosition", [](Object& f, Object&, auto&, auto) { f.set("positionMs", "-1"); }},
        RejectCase{"durationOverSevenDays", [](Object& f, Object&, auto&, auto) { f.set("durationMs", "604800000.5"); }},
        RejectCase{"unknownState", [](Object& f, Object&, auto&, auto) { f.text("state", "buffering"); }},
        RejectCase{"noState", [](Object& f, Object&, auto&, auto) { f.drop("state"); }},
        RejectCase{"blankTitle", [](Object&, Object& t, auto&, auto) { t.text("name", " \t\u0001\u00a0\ufeff "); }},
        RejectCase{"titleTooLong", [](Object&, Object& t, auto&, auto) { t.text("name", std::string(1001, 'n')); }},
        RejectCase{"noArtist", [](Object&, Object& t, auto&, auto) { t.drop("artist"); }},
        RejectCase{"albumTooLong", [](Object&, Object& t, auto&, auto) { t.text("album", std::string(1001, 'a')); }},
        RejectCase{"trackRefTooLong", [](Object&, Object& t, auto&, auto) { t.text("trackRef", k129); }},
        RejectCase{"trackRefControl", [](Object&, Object& t, auto&, auto) { t.text("trackRef", "ref\u007f"); }},
        RejectCase{"badTrackInStoppedFrame", [](Object& f, Object& t, auto&, auto) {
          // The track is checked whatever the state, so an empty title spoils even a stopped
          // frame.
          f.text("state", "stopped");
          t.text("name", "");
        }}),
    [](const auto& info) { return info.param.name; });

TEST_F(NativeFrameTest, NotAnObjectIsRejected) {
  // The first three are valid JSON of the wrong kind; the last is empty text.
  for (std::string raw : {"[]", "\"frame\"", "17", ""}) {
    EXPECT_FALSE(read(raw).ok()) << raw;
  }
}

TEST_F(NativeFrameTest, LimitsAreInclusive) {
  Object t = track();
  t.text("album", std::string(1000, 'a')).text("trackRef", std::string(128, 'r'));
  std::vector<Object> frames;
  // Exactly ten seconds old passes, where the reject table's 10000.5 ms does not.
  frames.push_back(frame(t).set("updatedAt", std::to_string(now() - 10000)));
  frames.push_back(frame().set("updatedAt", std::to_string(now() + 2000)));
  frames.push_back(frame().text("generation", std::string(128, 'g')).text("code", std::string(100, 'c')));
  // The position may exceed the duration: each is checked against its own range, and a duration of
  // 0 is allowed.
  frames.push_back(frame().set("positionMs", "604800000").set("durationMs", "0"));
  // Zero is an acceptable sequence on a new stream, a null track counts as no track, and an empty
  // code is allowed.
  frames.push_back(frame().set("sequence", "0").set("track", "null").text("code", ""));
  for (const Object& f : frames) {
    nativeStream fresh{kRun, "", 0, 0};
    EXPECT_TRUE(readNativeFrame(PayloadOf(f.json()), fresh, clock).ok()) << f.json();
  }
}

TEST_F(NativeFrameTest, BuildsThePlayingZone) {
  Object t = track();
  // Runs of whitespace and control characters become one space and the ends are trimmed, so the
  // tab, tab and U+FEFF between the words leave "My Song". An empty album is fine, whereas a blank
  // title or a missing artist is refused.
  t.text("name", " \tMy\t\ufeffSong\u0007 ").text("artist", "The\u00a0\u00a0Band").text("album", "");
  // The ".9" must be cut off, not rounded up: UpdatedAt is expected at now - 500, not now - 499.
  auto got = read(frame(t).set("updatedAt", std::to_string(now() - 500) + ".9"));
  ASSERT_TRUE(got.ok());
  const roon::Zone& z = got->zone;
  EXPECT_EQ(z.Provider, "applemusic");
  EXPECT_EQ(z.ID, "applemusic");
  EXPECT_EQ(z.Name, "Apple Music on Mac");
  EXPECT_EQ(z.State, "playing");
  EXPECT_EQ(z.UpdatedAt, now() - 500);
  ASSERT_TRUE(z.Track);
  EXPECT_EQ(z.Track->Name, "My Song");
  EXPECT_EQ(z.Track->Artist, "The Band");
  EXPECT_EQ(z.Track->Album, "");
  EXPECT_EQ(got->positionMs, 1500);
  EXPECT_EQ(got->durationMs, 200000);
  EXPECT_EQ(got->state, "playing");
  // The scrobbling track takes the cleaned texts, in the order artist, title, album.
  EXPECT_EQ(got->played(), (scrobbling::Track{"The Band", "My Song", ""}));
}

TEST_F(NativeFrameTest, OfflineWithATrackPublishesAStoppedZoneWithoutTrack) {
  auto got = read(frame().text("state", "offline").text("code", "music_not_running"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->zone.State, "stopped");
  EXPECT_FALSE(got->zone.Track);
  EXPECT_FALSE(got->zone.NativeFavorite);
  EXPECT_EQ(got->state, "offline");  // the tracker sees the word as sent
  // Nothing counts as played while offline, even though the frame carried a complete track.
  EXPECT_FALSE(got->played());
}

// Unlike "offline", a pause is published under its own state and the track stays visible.
TEST_F(NativeFrameTest, PausedKeepsItsTrack) {
  auto got = read(frame().text("state", "paused"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->zone.State, "paused");
  EXPECT_TRUE(got->zone.Track);
}

struct FavoriteCase {
  std::string name;
  std::function<void(Object&)> change;
  // std::nullopt means the zone has no favorite at all, which differs from a favorite that is
  // present but not writable.
  std::optional<roon::NativeFavorite> want;
};

class NativeFavoriteTest : public NativeFrameTest, public ::testing::WithParamInterface<FavoriteCase> {};

TEST_P(NativeFavoriteTest, FollowsWritable) {
  Object t = track();
  GetParam().change(t);
  auto got = read(frame(t));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->zone.NativeFavorite, GetParam().want);
}

// The expected values are track reference, controller generation, run, favorited and writable.
// Writing needs both the flag and a reference: an empty "trackRef" turns writable off, and a false
// flag blanks "ref-1" while the known favorited state is kept. When the flag is null or absent,
// the zone gets no favorite.
INSTANTIATE_TEST_SUITE_P(
    Favorites, NativeFavoriteTest,
    ::testing::Values(
        FavoriteCase{"writable", [](Object& t) { t.set("favorited", "true"); },
                     roon::NativeFavorite{"ref-1", "ctl-1", kRun, true, true}},
        FavoriteCase{"writableUnknownState", [](Object& t) { t.set("favorited", "null"); },
                     roon::NativeFavorite{"ref-1", "ctl-1", kRun, std::nullopt, true}},
        FavoriteCase{"writableWithoutReference", [](Object& t) { t.text("trackRef", ""); },
                     roon::NativeFavorite{"", "ctl-1", kRun, false, false}},
        FavoriteCase{"notWritable", [](Object& t) { t.set("favoriteWritable", "false").set("favorited", "true"); },
                     roon::NativeFavorite{"", "ctl-1", kRun, true, false}},
        FavoriteCase{"writableNull", [](Object& t) { t.set("favoriteWritable", "null"); }, std::nullopt},
        FavoriteCase{"absent", [](Object& t) { t.drop("favoriteWritable"); }, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// A real JPEG grown with trailing bytes to the given size; the header check reads only the head.
std::string jpegOfSize(std::size_t size) {
  std::string jpeg = rooncore::MakeJPEG(32, 32);
  // resize also truncates, so ask for a size above that of the encoded image or the JPEG itself is
  // cut.
  jpeg.resize(size, '\0');
  return jpeg;
}

TEST_F(NativeFrameTest, ArtworkBecomesTheCoverOrIsDroppedSilently) {
  struct Case {
    std::string name;
    std::string artwork;
    std::string cover;
  };
  const std::string largest = jpegOfSize(65536);
  std::string small = rooncore::MakeJPEG(16, 16);
  if (small.size() % 3 == 0) small.push_back('\0');  // so that its Base64 form needs padding
  std::string noPadding = Base64Encode(small);
  while (noPadding.back() == '=') noPadding.pop_back();
  // Base64 turns each started group of 3 bytes into 4 characters. 65536 and 65537 bytes both need
  // 21846 groups, hence 87384 characters, so "tooLongJPEG" passes a check on text length and has
  // to be caught by its decoded size. "oneCharacterTooLong" has 87385 characters and exceeds the
  // text limit itself.
  const std::vector<Case> cases = {
      {"jpeg", Base64Encode(small), small},
      {"largestJPEG", Base64Encode(largest), largest},
      {"oneCharacterTooLong", Base64Encode(largest) + "A", ""},
      {"tooLongJPEG", Base64Encode(jpegOfSize(65537)), ""},
      {"notJPEG", Base64Encode("just some bytes"), ""},
      {"notBase64", "****", ""},
      {"noPadding", noPadding, ""},
      {"empty", "", ""},
  };
  // Ties the text limit to the byte limit: if one constant changes without the other, the boundary
  // cases above no longer test the boundary.
  ASSERT_EQ(Base64Encode(largest).size(), kMaxArtworkBase64);
  for (const Case& c : cases) {
    Object t = track();
    t.text("artworkBase64", c.artwork);
    auto got = read(frame(t));
    // Bad artwork never costs the frame; the track is published with an empty cover.
    ASSERT_TRUE(got.ok()) << c.name;
    ASSERT_TRUE(got->zone.Track) << c.name;
    EXPECT_EQ(got->zone.Track->Cover, c.cover) << c.name;
    // The image bytes travel in Cover, so Artwork stays unset whether or not the picture was
    // accepted.
    EXPECT_FALSE(got->zone.Track->Artwork) << c.name;
  }
}

TEST_F(NativeFrameTest, SequencedFramesOnlyMoveForward) {
  EXPECT_TRUE(offer(frame().set("sequence", "5")));
  EXPECT_EQ(stream.controller, "ctl-1");
  EXPECT_EQ(stream.sequence, 5);
  EXPECT_FALSE(offer(frame().set("sequence", "5")));
  EXPECT_FALSE(offer(frame().set("sequence", "4")));
  // Moves the time on so that the next two frames carry a newer stamp. They are still refused,
  // which shows that a newer time cannot replace a higher sequence once sequencing has begun.
  clock.advance(1s);
  EXPECT_FALSE(offer(frame().set("sequence", "0")));
  EXPECT_FALSE(offer(frame().drop("sequence")));
  EXPECT_TRUE(offer(frame().set("sequence", "6")));
  EXPECT_EQ(stream.sequence, 6);
}

TEST_F(NativeFrameTest, UnsequencedFramesNeedANewerMillisecond) {
  // Times are compared as whole milliseconds. The frame at ".2" stores now - 1000, so the same
  // stamp without a fraction and the one at ".9" both count as repeats, while now - 999 is one
  // millisecond newer and passes.
  const std::string at = std::to_string(now() - 1000);
  EXPECT_TRUE(offer(frame().set("updatedAt", at + ".2")));
  EXPECT_EQ(stream.updatedAt, now() - 1000);
  EXPECT_FALSE(offer(frame().set("updatedAt", at)));
  EXPECT_FALSE(offer(frame().set("updatedAt", at + ".9")));
  EXPECT_TRUE(offer(frame().set("updatedAt", std::to_string(now() - 999))));
  // Sequencing may start later, but never stop.
  EXPECT_TRUE(offer(frame().set("sequence", "1")));
  // The frame below is newer by a second, so its refusal comes from the absent sequence and not
  // from its time.
  clock.advance(1s);
  EXPECT_FALSE(offer(frame()));
}

TEST_F(NativeFrameTest, TheFirstAcceptedControllerIsPinned) {
  EXPECT_TRUE(offer(frame()));
  // A newer stamp rules out time as the reason for refusing "ctl-2".
  clock.advance(1s);
  EXPECT_FALSE(offer(frame().text("generation", "ctl-2")));
  // The same stamp is accepted from "ctl-1", so the refused frame neither changed the pinned
  // controller nor used up that millisecond.
  EXPECT_TRUE(offer(frame()));
}

}  // namespace
}  // namespace kb::desktop
