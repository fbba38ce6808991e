/*
 * Checks what the music layer does without a real player: the default favorite read guarded by an
 * admission, the two kinds of error value, and the path from image bytes to a small JPEG in
 * base64. A stub adapter supplies just the plain read and counts its calls, so the tests can tell
 * a refusal before the read from one after it. The artwork tests draw images in memory, encode
 * them and pass the bytes on, which needs no sample files.
 */
#include "music/music_access.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <unordered_set>

#include "music/artwork_image.h"
#include "music/music_error.h"
#include "music/native_error.h"

namespace kb::music {

using protocol::JSONObject;
using protocol::JSONValue;

namespace {

// An adapter that provides only the plain favorite read; everything else is the interface's default.
class ReadOnlyAccess : public MusicAccess {
 public:
  // Must be set before favorite is called, since calling an empty std::function throws
  // std::bad_function_call.
  std::function<bool()> read;
  int reads = 0;

  void requestAuthorization() override {}
  JSONObject snapshot() override { return {}; }
  std::optional<JSONObject> artworkSnapshot() override { return std::nullopt; }
  // Overriding this overload hides the base class's other ones of the same name. The
  // using-declaration below brings back the form that takes an admission, which is the one under
  // test.
  bool favorite(const QString&) override {
    // Counted before the call, so a read that throws is counted too.
    ++reads;
    return read();
  }
  using MusicAccess::favorite;
  bool setFavorite(const QString&, bool, const Admission&) override { return false; }
};

// Returns the description of the MusicError, after checking that it has the music domain and code
// 1. An operation that throws nothing yields a marker text, so the caller's comparison fails with
// something readable. Other exception types pass through.
std::string failureCode(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const MusicError& e) {
    EXPECT_EQ(e.domain(), kMusicErrorDomain);
    EXPECT_EQ(e.code(), 1);
    return e.description();
  }
  return "(no failure)";
}

// The admission is asked once before the read and again after it. A refusal at the second question
// discards a result that was already read, so a command that expires during a slow read is not
// answered as if it were still wanted. When the read itself fails, its own code comes out rather
// than the expiry.
TEST(MusicAccess, DefaultFavoriteWithAdmissionAsksAroundTheRead) {
  struct Case {
    const char* name;
    std::vector<bool> answers;  // the admission's answers, in order
    bool readFails;
    int reads;
    const char* result;  // "true", or the failure code
  };
  const Case cases[] = {
      {"admitted throughout", {true, true}, false, 1, "true"},
      {"refused before the read", {false}, false, 0, "native_command_expired"},
      {"refused once the read is done", {true, false}, false, 1, "native_command_expired"},
      {"read failure passes through", {true}, true, 1, "track_unavailable"},
  };
  for (const auto& c : cases) {
    ReadOnlyAccess access;
    size_t asked = 0;
    access.read = [&] {
      if (c.readFails) throw MusicError::failure(code::kTrackUnavailable);
      return true;
    };
    // The size check keeps the index inside the list. Indexing a vector<bool> gives a proxy
    // object, and the cast makes both branches a plain bool.
    const Admission admission = [&] { return asked < c.answers.size() ? bool(c.answers[asked++]) : true; };
    std::string result;
    try {
      result = access.favorite(QStringLiteral("REF"), admission) ? "true" : "false";
    } catch (const MusicError& e) {
      result = e.description();
    }
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(access.reads, c.reads) << c.name;
    // A default that skipped the question after the read would stop at 1 here, where the first and
    // third rows list 2 answers.
    EXPECT_EQ(asked, c.answers.size()) << c.name;
  }
}

// An empty admission counts as a refusal, not as permission, and it is noticed before the adapter
// is touched.
TEST(MusicAccess, MissingAdmissionRefusesWithoutReading) {
  ReadOnlyAccess access;
  access.read = [] { return true; };
  EXPECT_EQ(failureCode([&] { access.favorite(QStringLiteral("REF"), Admission{}); }), "native_command_expired");
  EXPECT_EQ(access.reads, 0);
}

TEST(MusicAccess, DefaultDiagnosticsSayNotObserved) {
  ReadOnlyAccess access;
  EXPECT_EQ(access.favoriteDiagnostics(), (JSONObject{{QStringLiteral("stage"), JSONValue("not_observed")}}));
}

TEST(MusicError, CodedAndEventStatusForms) {
  const auto coded = MusicError::failure(code::kMusicTimeout);
  EXPECT_EQ(coded.domain(), "KestrelBox.Music");
  EXPECT_EQ(coded.code(), 1);
  EXPECT_EQ(coded.description(), "music_timeout");
  EXPECT_STREQ(coded.what(), "music_timeout");
  EXPECT_FALSE(coded.isEventStatus());

  // An event status keeps its number as the code, whereas a coded failure has the fixed code 1 and
  // carries its meaning in the description. The domains must differ, or a status of 1 would look
  // like a coded failure.
  const auto status = MusicError::eventStatus(-1712);
  EXPECT_TRUE(status.isEventStatus());
  EXPECT_EQ(status.code(), -1712);
  EXPECT_NE(status.domain(), "KestrelBox.Music");
}

TEST(NativeError, IsAPlainValue) {
  EXPECT_EQ(NativeError::invalidCommand, NativeError(NativeError::Case::invalidCommand));
  // Equal values must also hash alike, otherwise the set would keep both and have size 2.
  std::unordered_set<NativeError> set{NativeError::invalidCommand, NativeError::invalidCommand};
  EXPECT_EQ(set.size(), 1u);
}

// A quality of -1 leaves the choice to the image format's default. The byte array is declared
// before the buffer because the buffer writes into it and must be destroyed first.
QByteArray encoded(const QImage& image, const char* format, int quality = -1) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  writer.setQuality(quality);
  EXPECT_TRUE(writer.write(image));
  return bytes;
}

QImage gradient(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  // Since x stays below width, x * 255 / width stays between 0 and 254, and the same holds for y,
  // so the colours cannot overflow a channel.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgb(x * 255 / width, y * 255 / height, 128));
  return image;
}

TEST(Artwork, ThumbnailKeepsTheLongestSideWithinTheLimit) {
  struct Case {
    QSize source;
    QSize thumbnail;
  };
  // The longest side becomes 256 and the other follows in proportion: 1000 * 256 / 3000 is 85.33,
  // which gives 85, and 600 * 256 / 1200 gives 128.
  const Case cases[] = {
      {{3000, 1000}, {256, 85}},
      {{600, 1200}, {128, 256}},
      {{256, 256}, {256, 256}},
      {{40, 30}, {40, 30}},  // never enlarged
  };
  for (const auto& c : cases) {
    for (const char* format : {"jpeg", "png"}) {
      const auto thumbnail = artworkThumbnail(encoded(gradient(c.source.width(), c.source.height()), format));
      ASSERT_TRUE(thumbnail) << format << " " << c.source.width();
      EXPECT_EQ(thumbnail->size(), c.thumbnail) << format << " " << c.source.width();
    }
  }
}

TEST(Artwork, RefusesWhatIsNoUsableImage) {
  const QByteArray png = encoded(gradient(20, 20), "png");
  QByteArray oversized = png;
  // Zero bytes after the end of a PNG do not stop it from decoding, so size alone separates the
  // two inputs: one comes to the limit plus 1 and is refused, the other to exactly the limit and
  // is read.
  oversized.append(QByteArray(kArtworkRawLimit - png.size() + 1, '\0'));
  QByteArray atLimit = png;
  atLimit.append(QByteArray(kArtworkRawLimit - png.size(), '\0'));
  EXPECT_FALSE(artworkThumbnail({}));
  EXPECT_FALSE(artworkThumbnail("not an image"));
  EXPECT_FALSE(artworkThumbnail(oversized));
  EXPECT_TRUE(artworkThumbnail(atLimit));
}

// A GIF of a few bytes whose logical screen is 5792 pixels square around a 1-pixel frame.
QByteArray hugeScreenGif() {
  return QByteArray::fromHex("474946383961"     // GIF89a
                             "a016a016800000"   // screen 5792 x 5792, two global colours
                             "000000ffffff"     // the colours
                             "2c000000000100010000"  // a 1 x 1 frame at 0,0
                             "02024401003b");  // its pixels, the end
}

// At four bytes a pixel the 5792-pixel screen would take 134,189,056 bytes and the 3000-pixel
// cover takes 36,000,000, so the bound on decoding has to lie between them. The GIF's frame is a
// single pixel, which shows that the declared screen counts and not the frame.
TEST(Artwork, DecodingStaysWithinWhatACoverNeeds) {
  // Declaring a huge canvas costs nothing: it is refused before it is allocated.
  EXPECT_FALSE(artworkThumbnail(hugeScreenGif()));
  EXPECT_FALSE(artworkBase64FromImageData(hugeScreenGif()));
  // A 3000-pixel square PNG, as covers come, still fits.
  const auto large = artworkThumbnail(encoded(QImage(3000, 3000, QImage::Format_RGB32), "png"));
  ASSERT_TRUE(large);
  EXPECT_EQ(large->size(), QSize(256, 256));
  // A GIF whose frame fits in a small screen reads.
  QByteArray small = hugeScreenGif();
  // In a GIF the screen's width and height follow the six-byte signature, two bytes each with the
  // low byte first. Changing just these to 1 x 1 proves that the screen size caused the refusal
  // above.
  small.replace(6, 4, QByteArray::fromHex("01000100"));
  EXPECT_TRUE(artworkThumbnail(small));
}

TEST(Artwork, JpegIsDeliveredOnlyWithinSixtyFourKiB) {
  const auto base64 = artworkBase64FromImageData(encoded(gradient(1000, 1000), "png"));
  ASSERT_TRUE(base64);
  const QByteArray jpeg = QByteArray::fromBase64(QByteArray::fromStdString(*base64));
  EXPECT_TRUE(jpeg.startsWith("\xff\xd8"));
  EXPECT_EQ(QImage::fromData(jpeg, "jpeg").size(), QSize(256, 256));
  EXPECT_EQ(base64->find('\n'), std::string::npos);

  // The limit is inclusive, and an empty array is refused. These bytes are no JPEG, so the wrapper
  // judges the length and leaves the content to its caller.
  EXPECT_TRUE(ArtworkBase64(QByteArray(kArtworkJpegLimit, 'x')));
  EXPECT_FALSE(ArtworkBase64(QByteArray(kArtworkJpegLimit + 1, 'x')));
  EXPECT_FALSE(ArtworkBase64({}));
}

// JPEG has no alpha channel, and a transparent pixel holds zero in its colours, so dropping the
// alpha would turn it black. The check allows slightly less than 255 because JPEG is lossy.
TEST(Artwork, TransparentPixelsBecomeWhite) {
  QImage image(8, 8, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  const QImage decoded = QImage::fromData(artworkJpeg(image), "jpeg");
  ASSERT_FALSE(decoded.isNull());
  EXPECT_GT(qGray(decoded.pixel(4, 4)), 250);
}

}  // namespace
}  // namespace kb::music
