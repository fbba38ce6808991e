/*
 * Draws a heart from one vector path, filled or outlined. HeartEngine adapts the drawing to QIcon:
 * it paints straight onto a given painter or into a new transparent pixmap, and both ways end in
 * paintHeart. heartPixmap uses a temporary engine for a single image, while heartIcon gives a new
 * engine to the QIcon, which owns it.
 */
#include "app/tray/heart_icon.h"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>

namespace kb::app::tray {

namespace {

// A heart in a 100 × 100 box, symmetric about x = 50.
QPainterPath heartPath() {
  QPainterPath path;
  path.moveTo(50, 90);
  path.cubicTo(18, 66, 4, 48, 4, 30);
  path.cubicTo(4, 14, 16, 6, 28, 6);
  path.cubicTo(38, 6, 46, 12, 50, 21);
  // From the notch at (50, 21) on, the curves mirror the earlier ones, x becoming 100 - x.
  path.cubicTo(54, 12, 62, 6, 72, 6);
  path.cubicTo(84, 6, 96, 14, 96, 30);
  path.cubicTo(96, 48, 82, 66, 50, 90);
  path.closeSubpath();
  return path;
}

// Paints the heart into `rect` (device pixels of the painter). The outline is at least 1.5 device pixels wide so
// that a 16-pixel tray icon still reads as a heart, and lies inside the rectangle.
void paintHeart(QPainter& painter, const QRectF& rect, const QColor& color, HeartState state) {
  const qreal side = qMin(rect.width(), rect.height());
  // A pen straddles its path, so the heart shrinks by one pen width: side 16 gives max(1.5, 1.44)
  // = 1.5 and an inner size of 14.5.
  const qreal pen = state == HeartState::hollow ? qMax(1.5, side * 0.09) : 0;
  const qreal inner = side - pen;
  QTransform toRect;
  // QTransform applies the later call first, so points are scaled and then moved. Mapping the path
  // instead of scaling the painter keeps the pen width in device pixels.
  toRect.translate(rect.center().x() - inner / 2, rect.center().y() - inner / 2);
  toRect.scale(inner / 100.0, inner / 100.0);
  const QPainterPath path = toRect.map(heartPath());
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  if (state == HeartState::filled) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
  } else {
    painter.setPen(QPen(color, pen, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
  }
  painter.drawPath(path);
  painter.restore();
}

class HeartEngine final : public QIconEngine {
 public:
  HeartEngine(HeartState state, QColor color) : state_(state), color_(color) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
    paintHeart(*painter, rect, colorFor(mode), state_);
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return scaledPixmap(size, mode, state, 1.0);
  }

  // QIcon asks with the size already in device pixels; `scale` is the screen's pixel ratio.
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal scale) override {
    // An empty size would give a null pixmap, which cannot be painted on.
    const QSize device = size.expandedTo(QSize(1, 1));
    QPixmap pixmap(device);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paintHeart(painter, QRectF(QPointF(0, 0), QSizeF(device)), colorFor(mode), state_);
    painter.end();
    // Set after painting: with a ratio of 2 set earlier, the painter would count logical pixels
    // and the heart would come out twice too large.
    pixmap.setDevicePixelRatio(scale);
    return pixmap;
  }

  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
    return {QSize(16, 16), QSize(22, 22), QSize(24, 24), QSize(32, 32), QSize(48, 48)};
  }

  QIconEngine* clone() const override { return new HeartEngine(state_, color_); }
  QString key() const override { return QStringLiteral("KestrelBoxHeart"); }

 private:
  QColor colorFor(QIcon::Mode mode) const {
    if (mode != QIcon::Disabled) return color_;
    QColor faded = color_;
    faded.setAlphaF(0.4f);
    return faded;
  }

  HeartState state_;
  QColor color_;
};

}  // namespace

QPixmap heartPixmap(int size, const QColor& color, qreal devicePixelRatio, HeartState state) {
  // Size 22 at a ratio of 1.25 is 27.5, which rounds to 28 device pixels.
  const int device = qMax(1, qRound(size * devicePixelRatio));
  return HeartEngine(state, color).scaledPixmap(QSize(device, device), QIcon::Normal, QIcon::Off, devicePixelRatio);
}

QIcon heartIcon(HeartState state, const QColor& color) { return QIcon(new HeartEngine(state, color)); }

}  // namespace kb::app::tray
