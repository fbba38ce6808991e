// The companion's heart, drawn on demand at whatever size and pixel ratio is asked (nothing held in memory),
// filled while the connector shares and hollow while it does not.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace kb::app::tray {

enum class HeartState { filled, hollow };

inline const QColor kHeartColor{0xE0, 0x24, 0x3B};

// The heart at `size` logical pixels for a screen of `devicePixelRatio`.
QPixmap heartPixmap(int size, const QColor& color, qreal devicePixelRatio = 1.0, HeartState state = HeartState::filled);

// An icon that paints the heart for each request instead of keeping pixmaps; it names the tray sizes as its
// available sizes for hosts that pick one.
QIcon heartIcon(HeartState state = HeartState::filled, const QColor& color = kHeartColor);

}  // namespace kb::app::tray
