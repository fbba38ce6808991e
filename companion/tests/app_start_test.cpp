// Runs inside companion/tests/session.sh: what the start-up does to the process before anything else.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include "app/app_delegate.h"
#include "platform/login_item.h"

namespace kb::app {
namespace {

TEST(AppStart, KeepsOutOfDumpsAndIgnoresRelativeXdgPaths) {
  QCoreApplication::setOrganizationName("KestrelBox");
  QCoreApplication::setApplicationName("KestrelBoxCompanion");
  const QString home = qEnvironmentVariable("HOME");
  ASSERT_TRUE(home.startsWith('/')) << "run inside session.sh";
  // The XDG specification: relative values are invalid and ignored.
  qputenv("XDG_CONFIG_HOME", "relative-config");
  qputenv("XDG_CACHE_HOME", "relative-cache");
  qputenv("XDG_DATA_DIRS", "relative-data:/usr/share");
  ASSERT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);

  {
    AppDelegate app;
    ASSERT_EQ(app.applicationDidFinishLaunching(), std::nullopt);
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
    EXPECT_FALSE(qEnvironmentVariableIsSet("XDG_CONFIG_HOME"));
    EXPECT_FALSE(qEnvironmentVariableIsSet("XDG_CACHE_HOME"));
    EXPECT_EQ(qgetenv("XDG_DATA_DIRS").toStdString(), "/usr/share");
    // Preferences, the private directory and the autostart entry all agree on the default.
    EXPECT_EQ(QSettings().fileName().toStdString(),
              QString(home + "/.config/KestrelBox/KestrelBoxCompanion.conf").toStdString());
    EXPECT_TRUE(QFileInfo(home + "/.config/KestrelBoxCompanion/app.lock").isFile());
    EXPECT_EQ(platform::AutostartEntry::defaultFile().toStdString(),
              QString(home + "/.config/autostart/KestrelBoxCompanion.desktop").toStdString());
    app.applicationWillTerminate();
  }
  EXPECT_FALSE(QFileInfo::exists(QDir::current().filePath("relative-config")));
}

}  // namespace
}  // namespace kb::app
