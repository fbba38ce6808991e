// Runs inside companion/tests/session.sh: the real companion, twice, on one private session bus.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

namespace {

constexpr char kShown[] = "settings window shown";

// Waits until the process has written `count` lines containing `text` to its standard error.
bool waitForLines(QProcess& process, QByteArray& seen, const QByteArray& text, int count, int milliseconds) {
  QDeadlineTimer deadline(milliseconds);
  while (seen.count(text) < count) {
    if (process.state() != QProcess::Running || deadline.hasExpired()) return false;
    process.waitForReadyRead(100);
    seen += process.readAllStandardError();
  }
  return true;
}

TEST(SecondCopy, ExitsAtOnceAndTheFirstShowsItsSettings) {
  ASSERT_TRUE(QFileInfo(KB_COMPANION_EXECUTABLE).isExecutable());
  // Should a connector start, it only sees loopback: a closed port as origin and a fixed Roon host, so no search.
  const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  ASSERT_TRUE(QDir().mkpath(config + "/KestrelBox"));
  QFile preferences(config + "/KestrelBox/KestrelBoxCompanion.conf");
  ASSERT_TRUE(preferences.open(QIODevice::WriteOnly));
  preferences.write("[General]\nbridgeOrigin=https://127.0.0.1:9\nroonHost=127.0.0.1:9\n");
  preferences.close();
  QProcess first;
  first.start(KB_COMPANION_EXECUTABLE, {});
  ASSERT_TRUE(first.waitForStarted(10000));
  QByteArray firstLog;
  // A first launch opens the settings once by itself.
  ASSERT_TRUE(waitForLines(first, firstLog, kShown, 1, 30000)) << firstLog.toStdString();

  QProcess second;
  second.start(KB_COMPANION_EXECUTABLE, {});
  ASSERT_TRUE(second.waitForStarted(10000));
  // Any dialog would keep it running.
  ASSERT_TRUE(second.waitForFinished(15000)) << "the second copy did not end";
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_FALSE(second.readAllStandardError().contains(kShown));

  EXPECT_TRUE(waitForLines(first, firstLog, kShown, 2, 15000)) << firstLog.toStdString();
  EXPECT_EQ(first.state(), QProcess::Running);

  EXPECT_TRUE(QFileInfo(config + "/KestrelBoxCompanion/app.lock").isFile());

  // SIGTERM ends it like "Quit KestrelBox": cleanly, with status 0.
  first.terminate();
  ASSERT_TRUE(first.waitForFinished(15000));
  EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(first.exitCode(), 0);
}

}  // namespace
