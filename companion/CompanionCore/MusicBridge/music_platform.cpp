/*
 * Forwards each call unchanged to a free function: object specifiers go to makeObjectSpecifier,
 * thumbnails and JPEG encoding to the artwork code that every music source shares, whose size and
 * failure rules therefore apply here too.
 */
#include "CompanionCore/MusicBridge/music_platform.h"

#include "CompanionCore/MusicBridge/artwork_image.h"

namespace kb::musicbridge {

std::optional<Descriptor> MusicPlatform::createObjectSpecifier(FourCharCode wantClass, const Descriptor& container,
                                                               FourCharCode form, const Descriptor& key) {
  return makeObjectSpecifier(wantClass, container, form, key);
}

std::optional<QImage> MusicPlatform::thumbnail(const QByteArray& data, int maxPixels) {
  return artworkThumbnail(data, maxPixels);
}

QByteArray MusicPlatform::jpeg(const QImage& image, double quality) { return artworkJpeg(image, quality); }

}  // namespace kb::musicbridge
