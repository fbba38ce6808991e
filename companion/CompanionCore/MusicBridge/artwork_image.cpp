#include "CompanionCore/MusicBridge/artwork_image.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>

namespace kb::musicbridge {

std::optional<QImage> artworkThumbnail(const QByteArray& data, int maxPixels) {
  if (data.isEmpty() || maxPixels <= 0) return std::nullopt;
  QByteArray bytes = data;  // the buffer needs a non-const array; this is a shallow copy
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAutoTransform(true);
  // Letting the decoder scale saves most of the work on large covers. A quarter turn swaps the sides, which does
  // not change the factor that fits the longest one.
  const QSize stored = reader.size();
  if (stored.isValid() && std::max(stored.width(), stored.height()) > maxPixels) {
    reader.setScaledSize(stored.scaled(maxPixels, maxPixels, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
  }
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  if (std::max(image.width(), image.height()) > maxPixels) {
    image = image.scaled(maxPixels, maxPixels, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  return image;
}

QByteArray artworkJpeg(const QImage& image, double quality) {
  if (image.isNull()) return {};
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(std::clamp(int(quality * 100 + 0.5), 0, 100));
  // JPEG has no alpha; flatten onto white rather than let transparent pixels turn black.
  QImage opaque = image;
  if (image.hasAlphaChannel()) {
    opaque = QImage(image.size(), QImage::Format_RGB32);
    opaque.fill(Qt::white);
    QImage source = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < source.height(); ++y) {
      const QRgb* in = reinterpret_cast<const QRgb*>(source.constScanLine(y));
      QRgb* row = reinterpret_cast<QRgb*>(opaque.scanLine(y));
      for (int x = 0; x < source.width(); ++x) {
        const int a = qAlpha(in[x]);
        row[x] = qRgb(qRed(in[x]) + 255 - a, qGreen(in[x]) + 255 - a, qBlue(in[x]) + 255 - a);
      }
    }
  }
  if (!writer.write(opaque)) return {};
  return out;
}

std::optional<QString> artworkBase64FromRaw(const QByteArray& raw) {
  if (raw.isEmpty() || raw.size() > kArtworkRawLimit) return std::nullopt;
  auto thumbnail = artworkThumbnail(raw, kArtworkThumbnailPixels);
  if (!thumbnail) return std::nullopt;
  const QByteArray jpeg = artworkJpeg(*thumbnail, kArtworkJpegQuality);
  if (jpeg.isEmpty() || jpeg.size() > kArtworkJpegLimit) return std::nullopt;
  return QString::fromLatin1(jpeg.toBase64());
}

}  // namespace kb::musicbridge
