/*
 * Fills the caller's menu with actions and returns pointers to them, so that the caller can
 * connect them. The menu owns the actions, and the pointers are valid only while it lives.
 * Displayed titles are escaped, while object names keep the raw title.
 */
#include "app/tray/tray_menu.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>

namespace kb::app::tray {

QString mnemonicSafe(const QString& text) {
  QString escaped = text;
  // "Find & play" becomes "Find && play", which Qt shows with a single ampersand.
  return escaped.replace('&', QStringLiteral("&&"));
}

namespace {

QAction* addItem(QMenu* menu, const QString& title, const QKeySequence& shortcut = {}) {
  QAction* action = menu->addAction(mnemonicSafe(title));
  action->setObjectName(title);
  // On Linux the Command key of the original shortcuts is Ctrl.
  if (!shortcut.isEmpty()) action->setShortcut(shortcut);
  return action;
}

}  // namespace

void setStatusLine(QAction* statusLine, const QString& message) {
  statusLine->setText(mnemonicSafe(message));
  // Tool tips read no mnemonics, so the message goes in unescaped.
  statusLine->setToolTip(message);
}

TrayMenuItems buildTrayMenu(QMenu* menu, const QString& statusLine) {
  TrayMenuItems items;
  // Created empty so that its first text takes the same path, through setStatusLine, as later
  // ones.
  items.statusLine = menu->addAction(QString());
  items.statusLine->setObjectName("statusLine");
  // Disabled: it has no action and only reports what the connector does.
  items.statusLine->setEnabled(false);
  setStatusLine(items.statusLine, statusLine);
  menu->addSeparator();
  items.about = addItem(menu, "About KestrelBox Companion…");
  items.settings = addItem(menu, "Settings…", QKeySequence(Qt::CTRL | Qt::Key_Comma));
  items.openKestrelBox = addItem(menu, "Open KestrelBox");
  items.checkForUpdates = addItem(menu, "Check for updates…");
  items.reconnect = addItem(menu, "Reconnect");
  items.pauseConnector = addItem(menu, "Pause connector");
  menu->addSeparator();
  items.quit = addItem(menu, "Quit KestrelBox", QKeySequence(Qt::CTRL | Qt::Key_Q));
  // Explicit roles keep Qt from guessing them from the titles on macOS.
  items.quit->setMenuRole(QAction::QuitRole);
  items.about->setMenuRole(QAction::AboutRole);
  items.settings->setMenuRole(QAction::PreferencesRole);
  return items;
}

}  // namespace kb::app::tray
