#include "music/artwork_image.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>

namespace kb::music {

std::optional<QImage> artworkThumbnail(const QByteArray& raw) {
  if (raw.isEmpty() || raw.size() > kArtworkRawLimit) return std::nullopt;
  QBuffer buffer;
  buffer.setData(raw);
  if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
  QImageReader reader(&buffer);
  // A few bytes can declare a huge canvas (a GIF's logical screen); nothing larger than a cover is decoded.
  reader.setAllocationLimit(kArtworkDecodeLimitMB);
  reader.setAutoTransform(true);
  // Let the decoder scale while it decodes (a large JPEG is then never expanded in full); the size is taken
  // before the orientation is applied, which does not change the longest side.
  const QSize full = reader.size();
  QSize expected = full;
  if (full.isValid() && std::max(full.width(), full.height()) > kArtworkThumbnailSide) {
    expected = full.scaled(kArtworkThumbnailSide, kArtworkThumbnailSide, Qt::KeepAspectRatio);
    reader.setScaledSize(expected);
  }
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  // An image that decodes to another size than it declared is not what it claims to be.
  if (expected.isValid() && image.size() != expected && image.size() != expected.transposed()) return std::nullopt;
  if (std::max(image.width(), image.height()) > kArtworkThumbnailSide) {
    image = image.scaled(kArtworkThumbnailSide, kArtworkThumbnailSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  return image;
}

QByteArray artworkJpeg(const QImage& image) {
  if (image.isNull()) return {};
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  if (!buffer.open(QIODevice::WriteOnly)) return {};
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(kArtworkJpegQuality);
  // JPEG has no alpha channel: flatten onto white rather than letting transparent pixels turn black.
  QImage opaque = image;
  if (image.hasAlphaChannel()) {
    opaque = QImage(image.size(), QImage::Format_RGB32);
    opaque.fill(Qt::white);
    opaque.setDevicePixelRatio(image.devicePixelRatio());
    QImage source = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < source.height(); ++y) {
      const auto* from = reinterpret_cast<const QRgb*>(source.constScanLine(y));
      auto* to = reinterpret_cast<QRgb*>(opaque.scanLine(y));
      for (int x = 0; x < source.width(); ++x) {
        const QRgb p = from[x];
        const int a = qAlpha(p);
        to[x] = qRgb(qRed(p) + (255 - a), qGreen(p) + (255 - a), qBlue(p) + (255 - a));
      }
    }
  }
  if (!writer.write(opaque)) return {};
  return jpeg;
}

std::optional<std::string> ArtworkBase64(const QByteArray& jpeg) {
  if (jpeg.isEmpty() || jpeg.size() > kArtworkJpegLimit) return std::nullopt;
  return jpeg.toBase64().toStdString();
}

std::optional<std::string> artworkBase64FromImageData(const QByteArray& raw) {
  auto thumbnail = artworkThumbnail(raw);
  if (!thumbnail) return std::nullopt;
  return ArtworkBase64(artworkJpeg(*thumbnail));
}

}  // namespace kb::music
