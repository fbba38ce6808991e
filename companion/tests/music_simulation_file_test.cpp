// The simulated Music app's script and artwork files: only regular files of a bounded size are read, with a clear
// error otherwise, and a start never waits on a FIFO.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <thread>

#include "music/simulation/simulated_music_app.h"

namespace kb::music::simulation {
namespace {

// Writes into `fifo` as soon as something reads it, until `done`: a reader that opened it gets garbage and its
// end instead of hanging the test.
class FifoFeeder {
 public:
  explicit FifoFeeder(QByteArray fifo)
      : thread_([this, fifo = std::move(fifo)] {
          while (!done_) {
            const int fd = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
              (void)!::write(fd, "garbage", 7);
              ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~FifoFeeder() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

bool writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray scriptWithArtwork(const QString& file) {
  const QJsonObject track{{"id", 1}, {"name", "Song"}, {"artist", "Artist"}, {"artwork", QJsonObject{{"file", file}}}};
  return QJsonDocument(QJsonObject{{"tracks", QJsonArray{track}}}).toJson();
}

TEST(SimulationFiles, OnlyBoundedRegularFilesAreRead) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString fifo = dir.filePath("fifo");
  ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  FifoFeeder feeder(QFile::encodeName(fifo));
  const QString large = dir.filePath("large.json");
  ASSERT_TRUE(writeFile(large, QByteArray(SimulatedMusicApp::kScriptLimit + 1, ' ')));
  const QString good = dir.filePath("good.json");
  ASSERT_TRUE(writeFile(good, QJsonDocument(QJsonObject{{"tracks", QJsonArray{}}}).toJson()));
  const QString linked = dir.filePath("linked.json");
  ASSERT_TRUE(QFile::link(good, linked));
  const QString fifoArtwork = dir.filePath("fifo-artwork.json");
  ASSERT_TRUE(writeFile(fifoArtwork, scriptWithArtwork("fifo")));
  const QString deviceArtwork = dir.filePath("device-artwork.json");
  ASSERT_TRUE(writeFile(deviceArtwork, scriptWithArtwork("/dev/null")));

  struct Case {
    QString script;
    QString error;  // empty: the script is taken
  };
  const Case cases[] = {
      {fifo, fifo + " is not a regular file"},
      {"/dev/null", "/dev/null is not a regular file"},
      {large, large + " is larger than 1048576 bytes"},
      {dir.filePath("missing.json"), dir.filePath("missing.json") + " does not exist"},
      {fifoArtwork, "tracks[0]: artwork file fifo is not a regular file"},
      {deviceArtwork, "tracks[0]: artwork file /dev/null is not a regular file"},
      {good, ""},
      {linked, ""},  // a link to a script is followed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script.toStdString());
    SimulatedMusicApp app(c.script);
    EXPECT_EQ(app.scriptError().toStdString(), c.error.toStdString());
  }
}

}  // namespace
}  // namespace kb::music::simulation
