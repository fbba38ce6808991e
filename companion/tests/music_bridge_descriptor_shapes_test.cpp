/*
 * Checks how object descriptors, nested references from a track outward to the application, are
 * sorted into kinds of track, read as booleans and summed up for diagnostics. Small builders nest
 * one specifier in another, and the tests pass the address of the outermost one. The classifier
 * cases run as a parameterised suite, one test per chain, while the booleans and the diagnostic
 * forms have tests of their own. Diagnostics must describe malformed chains too, where the
 * classifiers just answer no.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <functional>

#include "music/bridge/descriptor_shapes.h"

namespace kb::music::bridge {
namespace {

// A default descriptor is the null descriptor, which stands for the application and ends each
// well-formed chain here.
const Descriptor kApp;

// The key comes as a descriptor so that cases can pass a wrong type or width; the overload below
// covers the usual 32-bit id.
Descriptor byId(FourCharCode cls, const Descriptor& from, Descriptor key) {
  return makeObjectSpecifier(cls, from, code::kFormUniqueId, key);
}
Descriptor byId(FourCharCode cls, const Descriptor& from, std::int32_t id) {
  return byId(cls, from, Descriptor::int32(id));
}
Descriptor source() { return byId(code::kSource, kApp, 1); }

struct ShapeCase {
  // Becomes part of the test's name, so it must be unique in the suite and hold just letters,
  // digits and underscores.
  const char* name;
  // A function rather than a finished descriptor, so each chain is built when its test runs and
  // not while the table is being registered.
  std::function<Descriptor()> make;
  bool library, stream, subscription, userPlaylist;
};
// GoogleTest finds this by argument type. Without it, a failing parameter would be printed as raw
// bytes.
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class DescriptorShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(DescriptorShapeTest, Classifies) {
  const ShapeCase& c = GetParam();
  const Descriptor d = c.make();
  EXPECT_EQ(KBMusicDescriptorIsLibraryFile(&d), c.library);
  EXPECT_EQ(KBMusicDescriptorIsStream(&d), c.stream);
  EXPECT_EQ(KBMusicDescriptorIsSubscriptionTrack(&d), c.subscription);
  EXPECT_EQ(KBMusicDescriptorIsUserPlaylistTrack(&d), c.userPlaylist);
  // Readable means exactly that one of the four kinds applies. A new kind of track has to be added
  // to this condition as well as to the classifier.
  EXPECT_EQ(KBMusicDescriptorIsReadableTrack(&d), c.library || c.stream || c.subscription || c.userPlaylist);
}

// A library file is a file track, addressed by unique id, in a source of the application. A shared
// track is told apart by its playlist's class, and a source between playlist and application
// changes nothing. The id must be a nonzero integer whose size fits its type: a 64-bit id passes,
// but 8 bytes marked as a long do not. The id 1 << 40 has 32 zero low bits, so reading it as 32
// bits would give 0 and wrongly refuse it.
INSTANTIATE_TEST_SUITE_P(
    Chains, DescriptorShapeTest,
    ::testing::Values(
        ShapeCase{"file_track_7_of_source_1", [] { return byId(code::kFileTrack, source(), 7); }, true, false, false,
                  false},
        ShapeCase{"file_track_id_0", [] { return byId(code::kFileTrack, source(), 0); }, false, false, false, false},
        ShapeCase{"file_track_64_bit_id", [] { return byId(code::kFileTrack, source(), Descriptor::int64(1ll << 40)); },
                  true, false, false, false},
        ShapeCase{"file_track_id_as_text", [] { return byId(code::kFileTrack, source(), Descriptor::text("7")); },
                  false, false, false, false},
        ShapeCase{"file_track_long_of_8_bytes",
                  [] { return byId(code::kFileTrack, source(), Descriptor::withData(code::kLong, QByteArray(8, 1))); },
                  false, false, false, false},
        ShapeCase{"file_track_directly_in_application", [] { return byId(code::kFileTrack, kApp, 7); }, false, false,
                  false, false},
        ShapeCase{"url_track_of_source", [] { return byId(code::kUrlTrack, source(), 3); }, false, true, false, false},
        ShapeCase{"shared_track_of_user_playlist",
                  [] { return byId(code::kSharedTrack, byId(code::kUserPlaylist, kApp, 9), 5); }, false, false, false,
                  true},
        ShapeCase{"shared_track_of_user_playlist_of_source",
                  [] { return byId(code::kSharedTrack, byId(code::kUserPlaylist, source(), 9), 5); }, false, false,
                  false, true},
        ShapeCase{"shared_track_of_subscription_playlist",
                  [] { return byId(code::kSharedTrack, byId(code::kSubscriptionPlaylist, kApp, 9), 5); }, false, false,
                  true, false},
        ShapeCase{"shared_track_of_subscription_playlist_of_source",
                  [] { return byId(code::kSharedTrack, byId(code::kSubscriptionPlaylist, source(), 9), 5); }, false,
                  false, true, false},
        ShapeCase{
            "track_by_name",
            [] { return makeObjectSpecifier(code::kFileTrack, source(), code::kFormName, Descriptor::text("x")); },
            false, false, false, false},
        ShapeCase{
            "track_by_index",
            [] { return makeObjectSpecifier(code::kFileTrack, source(), code::kFormIndex, Descriptor::int32(1)); },
            false, false, false, false},
        ShapeCase{
            "application_with_data",
            [] { return byId(code::kFileTrack, byId(code::kSource, Descriptor::withData(code::kNull, "x"), 1), 7); },
            false, false, false, false},
        ShapeCase{"extra_field",
                  [] {
                    // The same chain as the first case, which is accepted. One field beyond the
                    // usual four is enough to refuse it, so the classifiers look for an exact
                    // shape and not just for the fields they need.
                    Descriptor d = byId(code::kFileTrack, source(), 7);
                    d.putParam(fourCC("xtra"), Descriptor::int32(1));
                    return d;
                  },
                  false, false, false, false},
        ShapeCase{"missing_container",
                  [] {
                    // Assembled by hand because the builder takes a container as an argument.
                    // Class, form and id are valid here, so the absent container alone causes the
                    // refusal.
                    Descriptor d = Descriptor::record(code::kObjectSpecifier);
                    d.putParam(code::kWant, Descriptor::typeCode(code::kFileTrack));
                    d.putParam(code::kForm, Descriptor::enumerated(code::kFormUniqueId));
                    d.putParam(code::kSeld, Descriptor::int32(7));
                    return d;
                  },
                  false, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A null pointer is a permitted input: the classifiers say no, the shape is all defaults, and the
// chain still has one entry that names the reason.
TEST(DescriptorShapes, MissingDescriptor) {
  EXPECT_FALSE(KBMusicDescriptorIsReadableTrack(nullptr));
  EXPECT_FALSE(KBMusicDescriptorIsBoolean(nullptr));
  EXPECT_EQ(KBMusicDescriptorDiagnosticShape(nullptr), DescriptorShape{});
  EXPECT_EQ(KBMusicDescriptorDiagnosticChain(nullptr), (QJsonArray{QJsonObject{{"termination", "missing"}}}));
}

struct BoolCase {
  const char* name;
  Descriptor descriptor;
  std::optional<bool> value;
};

// A value of the bool type needs exactly one byte. The true and false types carry the answer in
// the type itself and must have no data, so even one byte makes them invalid. The integer 1 is not
// taken for true. The optional keeps "not a boolean" apart from false, and both functions have to
// agree on it.
TEST(DescriptorShapes, Booleans) {
  const BoolCase cases[] = {
      {"bool_1_byte_true", Descriptor::boolean(true), true},
      {"bool_1_byte_false", Descriptor::boolean(false), false},
      {"bool_2_bytes", Descriptor::withData(code::kBool, QByteArray(2, 1)), std::nullopt},
      {"bool_no_data", Descriptor::withData(code::kBool, {}), std::nullopt},
      {"true_no_data", Descriptor::withData(code::kTrue, {}), true},
      {"fals_no_data", Descriptor::withData(code::kFalse, {}), false},
      {"true_with_data", Descriptor::withData(code::kTrue, QByteArray(1, 1)), std::nullopt},
      {"long_1", Descriptor::int32(1), std::nullopt},
  };
  for (const BoolCase& c : cases) {
    EXPECT_EQ(KBMusicDescriptorIsBoolean(&c.descriptor), c.value.has_value()) << c.name;
    EXPECT_EQ(KBMusicDescriptorBooleanValue(&c.descriptor), c.value) << c.name;
  }
}

// The four codes are the descriptor's own type, the class, the form and the container's class. The
// last is 0 for a track directly in the application, which is no specifier and has no class.
// Anything but a specifier fills in just the first.
TEST(DescriptorShapes, ShapeRecord) {
  const Descriptor track = byId(code::kSharedTrack, byId(code::kUserPlaylist, kApp, 9), 5);
  EXPECT_EQ(KBMusicDescriptorDiagnosticShape(&track),
            (DescriptorShape{code::kObjectSpecifier, code::kSharedTrack, code::kFormUniqueId, code::kUserPlaylist}));
  const Descriptor inApp = byId(code::kUrlTrack, kApp, 5);
  EXPECT_EQ(KBMusicDescriptorDiagnosticShape(&inApp),
            (DescriptorShape{code::kObjectSpecifier, code::kUrlTrack, code::kFormUniqueId, 0}));
  const Descriptor text = Descriptor::text("x");
  EXPECT_EQ(KBMusicDescriptorDiagnosticShape(&text), (DescriptorShape{code::kUtf8Text, 0, 0, 0}));
}

TEST(DescriptorShapes, ChainOfALibraryFile) {
  const Descriptor track = byId(code::kFileTrack, source(), 7);
  // Entries run from the track outward: the track, its source, then the null descriptor of the
  // application. The last one carries the termination, so a reader can tell a complete chain from
  // one cut short.
  const QJsonArray chain = KBMusicDescriptorDiagnosticChain(&track);
  ASSERT_EQ(chain.size(), 3);
  const QJsonObject first = chain[0].toObject();
  EXPECT_EQ(first["descriptorType"].toInteger(), code::kObjectSpecifier);
  EXPECT_EQ(first["referenceClass"].toInteger(), code::kFileTrack);
  EXPECT_EQ(first["referenceForm"].toInteger(), code::kFormUniqueId);
  EXPECT_TRUE(first["classValid"].toBool());
  EXPECT_TRUE(first["formValid"].toBool());
  EXPECT_EQ(first["fieldCount"].toInt(), 4);
  EXPECT_EQ(first["identifierType"].toInteger(), code::kLong);
  EXPECT_EQ(first["identifierSize"].toInt(), 4);
  EXPECT_TRUE(first["identifierNonzero"].toBool());
  EXPECT_FALSE(first.contains("termination"));
  EXPECT_EQ(chain[1].toObject()["referenceClass"].toInteger(), code::kSource);
  EXPECT_EQ(chain[2].toObject(), (QJsonObject{{"descriptorType", qint64(code::kNull)}, {"termination", "null"}}));
}

// A chain has at most 8 entries, and the closing null takes one of them. Seven specifiers plus the
// null fit and end with "null". With eight, the last place holds a specifier whose container is
// still unread, so it ends with "depth_limit", just as nine do.
TEST(DescriptorShapes, ChainTerminations) {
  Descriptor nine = kApp;
  for (int i = 0; i < 9; ++i) nine = byId(code::kUserPlaylist, nine, i + 1);
  const QJsonArray deep = KBMusicDescriptorDiagnosticChain(&nine);
  ASSERT_EQ(deep.size(), 8);
  EXPECT_EQ(deep[7].toObject()["termination"].toString(), "depth_limit");
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(deep[i].toObject().contains("termination"));

  Descriptor eight = kApp;
  for (int i = 0; i < 8; ++i) eight = byId(code::kUserPlaylist, eight, i + 1);
  EXPECT_EQ(KBMusicDescriptorDiagnosticChain(&eight)[7].toObject()["termination"].toString(), "depth_limit");
  Descriptor seven = kApp;
  for (int i = 0; i < 7; ++i) seven = byId(code::kUserPlaylist, seven, i + 1);
  const QJsonArray sevenChain = KBMusicDescriptorDiagnosticChain(&seven);
  ASSERT_EQ(sevenChain.size(), 8);
  EXPECT_EQ(sevenChain[7].toObject()["termination"].toString(), "null");

  // A null descriptor that carries data is not accepted as the application, so the chain ends as
  // unsupported instead of null. The id 0 is reported as present but zero.
  const Descriptor dataNull = byId(code::kFileTrack, Descriptor::withData(code::kNull, "x"), 0);
  const QJsonArray unsupported = KBMusicDescriptorDiagnosticChain(&dataNull);
  ASSERT_EQ(unsupported.size(), 2);
  // Passing true as the default makes a missing field fail this check; the usual default of false
  // would let it pass unnoticed.
  EXPECT_FALSE(unsupported[0].toObject()["identifierNonzero"].toBool(true));
  EXPECT_EQ(unsupported[1].toObject()["termination"].toString(), "unsupported");

  Descriptor noFrom = Descriptor::record(code::kObjectSpecifier);
  // Two bytes are too short for a four-byte type code, so the class is reported as invalid and as
  // 0 rather than as a partial value.
  noFrom.putParam(code::kWant, Descriptor::withData(code::kType, "ab"));
  noFrom.putParam(code::kSeld, Descriptor::text("name"));
  const QJsonObject entry = KBMusicDescriptorDiagnosticChain(&noFrom)[0].toObject();
  EXPECT_EQ(entry["termination"].toString(), "missing_container");
  EXPECT_FALSE(entry["classValid"].toBool(true));
  EXPECT_EQ(entry["referenceClass"].toInteger(), 0);
  // Counts the fields that are really there, here class and id, not the four that a complete
  // specifier has.
  EXPECT_EQ(entry["fieldCount"].toInt(), 2);
  EXPECT_EQ(entry["identifierType"].toInteger(), code::kUtf8Text);
  // Zero or nonzero has no meaning for a text id, so the field is left out instead of being set to
  // false, which would read as an id of 0.
  EXPECT_FALSE(entry.contains("identifierNonzero"));
}

}  // namespace
}  // namespace kb::music::bridge
