// Runs inside companion/tests/session.sh: the whole start-up in this process, on a private session bus without
// a Secret Service, offscreen (so there is no tray).
#include "app/app_delegate.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QSettings>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include "app/settings/settings_window.h"
#include "platform/texts.h"

namespace kb::app {

using settings::SettingsWindow;

namespace {

bool waitFor(const std::function<bool()>& condition, int milliseconds = 15000) {
  QDeadlineTimer deadline(milliseconds);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QTest::qWait(20);
  }
  return true;
}

TEST(AppDelegate, StartsOpensItsSettingsOnceAndAnswersASecondStart) {
  QCoreApplication::setOrganizationName("KestrelBox");
  QCoreApplication::setApplicationName("KestrelBoxCompanion");
  // Loopback only, should the connector ever start.
  {
    QSettings preferences;
    preferences.setValue("bridgeOrigin", "https://127.0.0.1:9");
    preferences.setValue("roonHost", "127.0.0.1:9");
  }

  AppDelegate first;
  ASSERT_EQ(first.applicationDidFinishLaunching(), std::nullopt);
  ASSERT_NE(first.window(), nullptr);
  EXPECT_TRUE(first.window()->isVisible());
  EXPECT_TRUE(QSettings().value("openedSettings").toBool());
  EXPECT_EQ(first.window()->windowTitle(), "KestrelBox Companion");

  // No connector beside this test program: the supervisor says so, the menu's first line follows, the app runs on.
  const QString missing = "The bundled connector could not start. Reinstall this companion build.";
  EXPECT_TRUE(waitFor([&] { return first.menuItems().statusLine->text() == missing; }))
      << first.menuItems().statusLine->text().toStdString();

  // The tray item: a hollow heart while the connector is not ready, and the status line under the name.
  ASSERT_NE(first.statusItem(), nullptr);
  EXPECT_EQ(first.statusItem()->toolTip().toStdString(), "KestrelBox Companion\n" + missing.toStdString());
  const QImage heart = first.statusItem()->icon().pixmap(QSize(22, 22)).toImage();
  EXPECT_EQ(qAlpha(heart.pixel(11, 11)), 0) << "hollow";

  // Closing deletes the window; "Settings…" builds it again, showing what the user typed.
  QPointer<SettingsWindow> window = first.window();
  auto* code = window->view()->findChild<QLineEdit*>("One-use pairing code");
  ASSERT_NE(code, nullptr);
  QTest::keyClicks(code, "AB-12");
  window->close();
  EXPECT_TRUE(waitFor([&] { return window.isNull(); })) << "deleted after closing";
  EXPECT_EQ(first.window(), nullptr);
  first.menuItems().settings->trigger();
  ASSERT_NE(first.window(), nullptr);
  EXPECT_TRUE(first.window()->isVisible());
  code = first.window()->view()->findChild<QLineEdit*>("One-use pairing code");
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->text().toStdString(), "AB-12");

  // A second start in the same session finds the lock taken, asks the first to show its settings and ends.
  first.window()->close();
  EXPECT_TRUE(waitFor([&] { return first.window() == nullptr; }));
  {
    AppDelegate second;
    EXPECT_EQ(second.applicationDidFinishLaunching(), std::optional<int>(0));
    EXPECT_EQ(second.window(), nullptr);
  }
  EXPECT_TRUE(waitFor([&] { return first.window() && first.window()->isVisible(); }));

  // Quitting shuts the model down; the private directory holds the lock file.
  first.applicationWillTerminate();
  EXPECT_TRUE(QFile::exists(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                            "/KestrelBoxCompanion/app.lock"));
}

TEST(AppDelegate, AnUnsafePrivateDirectoryIsRefusedBeforeAnythingIsBuilt) {
  QCoreApplication::setOrganizationName("KestrelBox");
  QCoreApplication::setApplicationName("KestrelBoxCompanion");
  const QString directory =
      QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/KestrelBoxCompanion";
  ASSERT_TRUE(QDir().mkpath(directory));
  ASSERT_TRUE(QFile::setPermissions(directory, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                   QFileDevice::ExeOther));
  // The alert is modal: answer it as soon as it shows.
  QTimer::singleShot(0, [directory] {
    QTimer* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, directory] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
          EXPECT_EQ(box->text().toStdString(), "KestrelBox could not open its private settings.");
          // The alert names the directory it could not use.
          EXPECT_EQ(box->informativeText(), platform::privateDirectoryAccess(directory));
          box->accept();
          poll->deleteLater();
        }
      }
    });
    poll->start(20);
  });
  AppDelegate delegate;
  EXPECT_EQ(delegate.applicationDidFinishLaunching(), std::optional<int>(1));
  EXPECT_EQ(delegate.window(), nullptr);
  EXPECT_EQ(delegate.menuItems().statusLine, nullptr);
  EXPECT_FALSE(QFile::exists(directory + "/app.lock"));
}

}  // namespace
}  // namespace kb::app
