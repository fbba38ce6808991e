// The anchor for the companion's footprint: a bare Qt 6 tray app with a menu of the companion's size and, on
// request, a window with a given number of widgets. Nothing else: no model, no connector, no keyring.
//
//   bare_tray [widgets in the window, default 0 = none] [--delete-on-close]
//
// The D-Bus signal /com/marrowgate/kestrelbox/bench com.marrowgate.kestrelbox.bench.showWindow opens the window
// (as showSettings opens the companion's); Ctrl+W closes it.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDBusConnection>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

class WindowOpener : public QObject {
  Q_OBJECT
 public:
  WindowOpener(int widgets, bool deleteOnClose) : widgets_(widgets), deleteOnClose_(deleteOnClose) {}

 public Q_SLOTS:
  void open() {
    if (!window_) window_ = build();
    window_->show();
    window_->raise();
    window_->activateWindow();
  }

 private:
  // A scroll area of labels, fields, boxes and buttons, filled until the window holds `widgets_` widgets.
  QWidget* build() {
    auto* window = new QWidget;
    window->setWindowTitle("Bare tray");
    window->setFixedSize(560, 620);
    window->setAttribute(Qt::WA_DeleteOnClose, deleteOnClose_);
    auto* close = new QAction(window);
    close->setShortcut(QKeySequence::Close);
    QObject::connect(close, &QAction::triggered, window, &QWidget::close);
    window->addAction(close);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    (new QVBoxLayout(window))->addWidget(scroll);
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    scroll->setWidget(content);
    for (int i = 0; window->findChildren<QWidget*>().size() + 1 < widgets_; ++i) {
      const QString text = QStringLiteral("Item %1").arg(i);
      switch (i % 4) {
        case 0:
          layout->addWidget(new QLabel(text));
          break;
        case 1:
          layout->addWidget(new QLineEdit(text));
          break;
        case 2:
          layout->addWidget(new QCheckBox(text));
          break;
        default:
          layout->addWidget(new QPushButton(text));
          break;
      }
    }
    qInfo("window of %lld widgets", static_cast<long long>(window->findChildren<QWidget*>().size()) + 1);
    return window;
  }

  int widgets_;
  bool deleteOnClose_;
  QPointer<QWidget> window_;
};

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  const QStringList args = QApplication::arguments();
  WindowOpener opener(args.size() > 1 ? args[1].toInt() : 0, args.contains("--delete-on-close"));
  QDBusConnection::sessionBus().connect(QString(), "/com/marrowgate/kestrelbox/bench",
                                        "com.marrowgate.kestrelbox.bench", "showWindow", &opener, SLOT(open()));

  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter(&pixmap).fillRect(8, 8, 48, 48, QColor(0xE0, 0x24, 0x3B));
  // The companion's menu: a status line, six items, two separators and Quit.
  QMenu menu;
  menu.addAction("Status")->setEnabled(false);
  menu.addSeparator();
  for (const char* title : {"About…", "Settings…", "Open", "Updates…", "Reconnect", "Pause"}) menu.addAction(title);
  menu.addSeparator();
  QObject::connect(menu.addAction("Quit"), &QAction::triggered, &application, &QApplication::quit);
  QSystemTrayIcon tray{QIcon(pixmap)};
  tray.setContextMenu(&menu);
  tray.show();
  return QApplication::exec();
}

#include "bare_tray.moc"
