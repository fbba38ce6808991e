// The tray heart: its pixels at every tray size and pixel ratio (which state fills it: model_tray_status_test).
#include <gtest/gtest.h>

#include <QImage>

#include "app/tray/heart_icon.h"

namespace kb::app::tray {
namespace {

// The most opaque pixel of the image.
int mostOpaque(const QImage& image) {
  int alpha = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) alpha = qMax(alpha, qAlpha(image.pixel(x, y)));
  return alpha;
}

TEST(HeartIcon, FilledOrHollowAtTheCentreAtEveryTraySize) {
  for (const qreal ratio : {1.0, 2.0}) {
    for (const int size : {16, 22, 24, 32, 48}) {
      SCOPED_TRACE(QStringLiteral("%1 px at %2x").arg(size).arg(ratio).toStdString());
      for (const HeartState state : {HeartState::filled, HeartState::hollow}) {
        const QPixmap pixmap = heartIcon(state).pixmap(QSize(size, size), ratio);
        const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
        // Painted for the screen's pixels, not scaled from another size.
        ASSERT_EQ(image.size(), QSize(qRound(size * ratio), qRound(size * ratio)));
        EXPECT_EQ(pixmap.devicePixelRatio(), ratio);
        const QRgb centre = image.pixel(image.width() / 2, image.height() / 2);
        if (state == HeartState::filled) {
          EXPECT_EQ(qAlpha(centre), 255);
          EXPECT_EQ(QColor(centre).rgb(), kHeartColor.rgb());
        } else {
          EXPECT_EQ(qAlpha(centre), 0) << "hollow";
          EXPECT_EQ(mostOpaque(image), 255) << "an outline is drawn";
        }
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "the corners stay clear";
      }
    }
  }
}

TEST(HeartIcon, NamesTheTraySizesAndPaintsAnyOther) {
  const QIcon icon = heartIcon();
  EXPECT_EQ(icon.availableSizes(), (QList<QSize>{{16, 16}, {22, 22}, {24, 24}, {32, 32}, {48, 48}}));
  const QImage big = icon.pixmap(QSize(256, 256)).toImage();
  EXPECT_EQ(big.size(), QSize(256, 256));
  EXPECT_EQ(qAlpha(big.pixel(128, 128)), 255);
}

}  // namespace
}  // namespace kb::app::tray
