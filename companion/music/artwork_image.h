// The artwork rule every music source shares: size limits, the thumbnail and its JPEG.
#pragma once

#include <QByteArray>
#include <QImage>
#include <optional>
#include <string>

namespace kb::music {

// Cover artwork as the service takes it: a thumbnail whose longest side is at most 256 pixels, encoded as JPEG at
// quality 0.75, delivered only when the JPEG is at most 64 KiB, from raw image data of at most 8 MiB.
inline constexpr qsizetype kArtworkRawLimit = 8'388'608;
inline constexpr int kArtworkThumbnailSide = 256;
inline constexpr int kArtworkJpegQuality = 75;
inline constexpr qsizetype kArtworkJpegLimit = 65'536;
// Largest image decoded from raw data, in MB: a 3000-pixel square cover in 32-bit colour fits.
inline constexpr int kArtworkDecodeLimitMB = 40;

// The thumbnail of raw image data (any format Qt reads), with the image's orientation applied; none when the data
// is empty, larger than the raw limit or not an image, when decoding would take more than the decode limit, or
// when it decodes to another size than it declares. Smaller images are not enlarged.
std::optional<QImage> artworkThumbnail(const QByteArray& raw);
// JPEG bytes of an image at the artwork quality; empty when encoding fails.
QByteArray artworkJpeg(const QImage& image);
// Standard Base64 (no line breaks) of JPEG bytes that are not empty and within the JPEG limit; none otherwise.
std::optional<std::string> ArtworkBase64(const QByteArray& jpeg);
// The three steps together: raw image data → Base64 of its thumbnail JPEG, or none.
std::optional<std::string> artworkBase64FromImageData(const QByteArray& raw);

}  // namespace kb::music
