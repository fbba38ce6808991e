#pragma once

#include <optional>

#include <QByteArray>
#include <QImage>
#include <QString>

// Cover artwork as the service wants it: a small JPEG. Shared by every music source.
namespace kb::musicbridge {

inline constexpr qsizetype kArtworkRawLimit = 8'388'608;
inline constexpr int kArtworkThumbnailPixels = 256;
inline constexpr double kArtworkJpegQuality = 0.75;
inline constexpr qsizetype kArtworkJpegLimit = 65'536;

// Decodes the full image with its orientation applied and scales it so that its longest side is at most
// `maxPixels` (never enlarged). None when the data is not a readable image.
std::optional<QImage> artworkThumbnail(const QByteArray& data, int maxPixels);

// JPEG bytes at a compression factor from 0 to 1; empty when encoding fails.
QByteArray artworkJpeg(const QImage& image, double quality);

// Raw image bytes → Base64 JPEG within the limits above, or none.
std::optional<QString> artworkBase64FromRaw(const QByteArray& raw);

}  // namespace kb::musicbridge
