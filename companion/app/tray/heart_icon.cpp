#include "app/tray/heart_icon.h"

#include <QPainter>
#include <QPainterPath>

namespace kb::app::tray {

namespace {

// A filled heart in a 100 × 100 box, symmetric about x = 50.
QPainterPath heartPath() {
  QPainterPath path;
  path.moveTo(50, 90);
  path.cubicTo(18, 66, 4, 48, 4, 30);
  path.cubicTo(4, 14, 16, 6, 28, 6);
  path.cubicTo(38, 6, 46, 12, 50, 21);
  path.cubicTo(54, 12, 62, 6, 72, 6);
  path.cubicTo(84, 6, 96, 14, 96, 30);
  path.cubicTo(96, 48, 82, 66, 50, 90);
  path.closeSubpath();
  return path;
}

}  // namespace

QPixmap heartPixmap(int size, const QColor& color, qreal devicePixelRatio) {
  const int device = qMax(1, qRound(size * devicePixelRatio));
  QPixmap pixmap(device, device);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(device / 100.0, device / 100.0);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  painter.drawPath(heartPath());
  painter.end();
  pixmap.setDevicePixelRatio(devicePixelRatio);
  return pixmap;
}

QIcon heartIcon(const QColor& color) {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) icon.addPixmap(heartPixmap(size, color));
  return icon;
}

}  // namespace kb::app::tray
