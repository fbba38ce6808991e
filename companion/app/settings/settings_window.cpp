#include "app/settings/settings_window.h"

#include <QAction>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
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
  setFixedSize(kSize);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea;
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Ctrl+W and Escape close the window (a confirmation on top takes its own Escape).
  auto* close = new QAction(this);
  close->setShortcuts({QKeySequence::Close, QKeySequence(Qt::Key_Escape)});
  connect(close, &QAction::triggered, this, &QWidget::close);
  addAction(close);
  view_ = new SettingsView(model, connector, loginItems, std::move(openUrl), std::move(loginNotice));
  scroll_->setWidget(view_);
  layout->addWidget(scroll_);

  // A sentence that answers what the user just did is shown where they look, not below the fold.
  connect(&model, &CompanionModel::noticeChanged, this, [this, &model] {
    if (!model.notice().isEmpty()) reveal(view_->noticeLabel());
  });
  connect(&model, &CompanionModel::roonDiscoveryChanged, this, [this] { reveal(view_->discoveryLabel()); });
}

void SettingsWindow::fitTo(const QRect& available) {
  const int width = qMin(kSize.width(), available.width());
  const int height = qMin(kSize.height(), available.height() - kTitleBarAllowance);
  setFixedSize(width, qMax(height, 200));
  const int x = available.x() + qMax(0, (available.width() - this->width()) / 2);
  const int y = available.y() + qMax(0, (available.height() - this->height() - kTitleBarAllowance) / 2);
  // move() places the frame, so the title bar starts at y.
  move(x, y);
}

void SettingsWindow::reveal(QWidget* label) {
  QPointer<QWidget> target(label);
  // After the view's refresh has shown the label and the layout has placed it.
  QTimer::singleShot(0, this, [this, target] {
    if (!target || target->isHidden()) return;
    if (QLayout* layout = view_->layout()) layout->activate();
    scroll_->ensureWidgetVisible(target, 0, 8);
  });
}

}  // namespace kb::app::settings
