// The tray menu's items in their order, its status line and the mnemonic-safe text rule.
#pragma once

#include <QString>

class QAction;
class QMenu;

namespace kb::app::tray {

// A text for a menu, button or group title: Qt reads "&" as a mnemonic marker, so it is doubled.
QString mnemonicSafe(const QString& text);

// The tray menu's items. The status line only informs; the others are connected by the owner.
struct TrayMenuItems {
  QAction* statusLine = nullptr;
  QAction* about = nullptr;
  QAction* settings = nullptr;
  QAction* openKestrelBox = nullptr;
  QAction* checkForUpdates = nullptr;
  QAction* reconnect = nullptr;
  QAction* pauseConnector = nullptr;
  QAction* quit = nullptr;
};

// Fills `menu` with the items in their order, separators included.
TrayMenuItems buildTrayMenu(QMenu* menu, const QString& statusLine);

// Sets the status line's title and accessible name.
void setStatusLine(QAction* statusLine, const QString& message);

}  // namespace kb::app::tray
