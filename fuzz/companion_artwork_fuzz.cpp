// libFuzzer entry for the artwork reader: any bytes as a cover. A thumbnail is at most 256 pixels on its longest
// side, and the Base64 JPEG made of it is within the limit and is a JPEG the connector takes as a cover.
#include <QByteArray>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "companion_fuzz.h"
#include "music/artwork_image.h"
#include "roon/images.h"

using kb::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kb::fuzz::startQt();
  const QByteArray raw(reinterpret_cast<const char*>(data), qsizetype(size));
  const std::optional<QImage> thumbnail = kb::music::artworkThumbnail(raw);
  if (!thumbnail) return 0;
  check(!thumbnail->isNull());
  check(std::max(thumbnail->width(), thumbnail->height()) <= kb::music::kArtworkThumbnailSide);
  const std::optional<std::string> base64 = kb::music::ArtworkBase64(kb::music::artworkJpeg(*thumbnail));
  if (!base64) return 0;
  const QByteArray jpeg = QByteArray::fromBase64(QByteArray::fromStdString(*base64));
  check(jpeg.size() <= kb::music::kArtworkJpegLimit);
  check(kb::roon::ValidateJPEG(std::string_view(jpeg.constData(), std::size_t(jpeg.size()))));
  return 0;
}
