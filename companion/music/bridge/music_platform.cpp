/*
 * Default bodies for the operations of MusicPlatform that are not pure virtual; they forward to
 * the shared descriptor and image helpers, so an implementation overrides only those it serves
 * differently.
 */
#include "music/bridge/music_platform.h"

#include "music/artwork_image.h"

namespace kb::music::bridge {

std::optional<Descriptor> MusicPlatform::createObjectSpecifier(FourCharCode wantClass, const Descriptor& container,
                                                               FourCharCode form, const Descriptor& key) {
  return makeObjectSpecifier(wantClass, container, form, key);
}

std::optional<QImage> MusicPlatform::thumbnail(const QByteArray& data) { return artworkThumbnail(data); }

QByteArray MusicPlatform::jpeg(const QImage& image) { return artworkJpeg(image); }

}  // namespace kb::music::bridge
