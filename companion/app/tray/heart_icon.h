// The heart drawn for the tray icon, the window and the About box.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace kb::app::tray {

// The companion's heart, drawn by us at any size (no image files needed at run time).
QPixmap heartPixmap(int size, const QColor& color, qreal devicePixelRatio = 1.0);

// The heart at the sizes trays and window managers ask for.
QIcon heartIcon(const QColor& color = QColor(0xE0, 0x24, 0x3B));

}  // namespace kb::app::tray
