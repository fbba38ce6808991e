#include "app/settings/settings_window.h"

#include <QAction>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/tray/heart_icon.h"

namespace kb::app::settings {

using model::CompanionModel;
using platform::LoginItemService;
using tray::heartIcon;

SettingsWindow::SettingsWindow(CompanionModel& model, ConnectorView& connector, LoginItemService& loginItems,
                               SettingsView::UrlOpener openUrl, QString loginNotice, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint) {
  setObjectName("SettingsWindow");
  setWindowTitle("KestrelBox Companion");
  setAccessibleName("KestrelBox Companion");
  setWindowIcon(heartIcon());
  setFixedSize(560, 620);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Ctrl+W closes the window, as it does other windows of the desktop.
  auto* close = new QAction(this);
  close->setShortcut(QKeySequence::Close);
  connect(close, &QAction::triggered, this, &QWidget::close);
  addAction(close);
  view_ = new SettingsView(model, connector, loginItems, std::move(openUrl), std::move(loginNotice));
  scroll->setWidget(view_);
  layout->addWidget(scroll);
}

}  // namespace kb::app::settings
