// Resource figures of the companion core against hostile peers: a connector that floods its output or its
// diagnostics, leaves a flooding child behind, or stops reading while the companion answers its commands; media
// players that answer with huge replies. Each scenario runs in a process of its own, for which it reports the peak
// RSS (VmHWM), the longest stall of the main thread (the worst lateness of a 5-ms timer, which includes the time
// the machine did not run it), the longest stretch of work between two of its ticks (the main thread's CPU time,
// which does not) and the CPU the main thread used per second of the run. A scenario whose RSS passes 1 GiB is
// ended there.
// Usage: hostile_companion_bench [seconds per scenario, default 10] [scenario …]. Reports; never fails on time.
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "music/mpris/mpris_music_access.h"
#include "music/native_music_controller.h"
#include "private_session.h"
#include "proc_figures.h"
#include "storage/key_store.h"
#include "storage/storage_key.h"
#include "supervisor/helper_supervisor.h"

using kb::protocol::Envelope;
using kb::storage::MemoryKeyStore;
using kb::storage::StorageKey;
using kb::supervisor::HelperSupervisor;

namespace {

constexpr long kGuardKB = 1L << 20;  // 1 GiB

struct Scenario {
  const char* name;
  const char* standinMode;  // a connector scenario; else players
  int players = 0;
  long titleBytes = 0;
};

const Scenario kScenarios[] = {
    {"idle connector", "good"},
    {"output flood", "flood output"},
    {"diagnostics flood", "flood diagnostics"},
    {"child left behind, flooding", "fork-and-flood escape"},
    {"connector stops reading", "stop-reading"},
    {"player, 50 MB title", nullptr, 1, 50'000'000},
    {"8 players, 8 MB titles", nullptr, 8, 8'000'000},
};

double threadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// CPU seconds of this process's main thread.
double mainThreadCpu() {
  QFile file(QStringLiteral("/proc/self/task/%1/stat").arg(::getpid()));
  if (!file.open(QIODevice::ReadOnly)) return 0;
  const QByteArray stat = file.readAll();
  const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
  return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// A media player on the session bus that answers GetAll with a playing track whose title is `bytes` long.
class HugePlayer : public QDBusVirtualObject {
 public:
  explicit HugePlayer(long bytes) : title_(qsizetype(bytes), u'x') {}
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() != QLatin1String("GetAll")) return false;
    QDBusMessage reply = message.createReply();
    reply << QVariantMap{{"PlaybackStatus", "Playing"},
                         {"Metadata", QVariantMap{{"xesam:title", title_}, {"xesam:artist", QStringList{"A"}}}}};
    return connection.send(reply);
  }

 private:
  QString title_;
};

int runPlayer(const QString& name, long bytes) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  HugePlayer player(bytes);
  if (!bus.registerVirtualObject(QStringLiteral("/org/mpris/MediaPlayer2"), &player) ||
      !bus.registerService(QStringLiteral("org.mpris.MediaPlayer2.") + name)) {
    return 1;
  }
  return QCoreApplication::exec();
}

int runScenario(const Scenario& scenario, int seconds) {
  // The main thread's worst lateness, from a timer that should fire every 5 ms.
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0, worstMs = 0;
  double lastCpuMs = 0, busiestMs = 0;
  bool guardTripped = false;
  QTimer meter;
  meter.setTimerType(Qt::PreciseTimer);
  int ticks = 0;
  QObject::connect(&meter, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    worstMs = std::max(worstMs, now - last - 5);
    last = now;
    const double cpuMs = threadCpuMs();
    busiestMs = std::max(busiestMs, cpuMs - lastCpuMs);
    lastCpuMs = cpuMs;
    if (++ticks % 20 == 0 && kb::bench::ReadProc(::getpid()).rssKB > kGuardKB) {
      guardTripped = true;
      QCoreApplication::quit();
    }
  });

  char pattern[] = "/tmp/kb-hostile-bench.XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const QString dir = QString::fromLocal8Bit(pattern);
  MemoryKeyStore store;
  std::unique_ptr<HelperSupervisor> supervisor;
  std::vector<std::unique_ptr<QProcess>> players;
  std::unique_ptr<kb::music::NativeMusicController> controller;
  QTimer busTraffic;

  if (scenario.standinMode) {
    QFile mode(dir + QStringLiteral("/standin.mode"));
    if (!mode.open(QIODevice::WriteOnly)) return 1;
    mode.write(scenario.standinMode);
    mode.close();
    supervisor = std::make_unique<HelperSupervisor>(QStringLiteral(KB_STANDIN_PATH), dir,
                                                    [&](kb::storage::KeyCallback<QStringList> done) {
                                                      StorageKey::loadForDirectory(store, dir, std::move(done));
                                                    });
    // Answered as the model does, echoing the command's generation.
    supervisor->onNativeCommand = [&](const Envelope& command) {
      supervisor->reply(
          Envelope(command.id, QStringLiteral("nativeResult"),
                   {{QStringLiteral("ok"), false},
                    {QStringLiteral("generation"), command.payload.value(QStringLiteral("generation"))}}));
    };
    supervisor->launch();
  } else {
    for (int i = 0; i < scenario.players; ++i) {
      auto player = std::make_unique<QProcess>();
      player->start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--player"), QStringLiteral("p%1").arg(i), QString::number(scenario.titleBytes)});
      players.push_back(std::move(player));
    }
    // The players register; then the music controller reads them once a second, on this (the main) thread, as
    // the companion's does.
    QThread::sleep(2);
    controller =
        std::make_unique<kb::music::NativeMusicController>(std::make_shared<kb::music::mpris::MprisMusicAccess>());
    controller->start([](const kb::protocol::JSONObject&, const QString&) {});
    // The tray's own traffic on the shared session bus connection, which the main thread must not wait for.
    QObject::connect(&busTraffic, &QTimer::timeout, [] {
      QDBusConnection::sessionBus().asyncCall(QDBusMessage::createMethodCall(
          QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
          QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping")));
    });
    busTraffic.start(50);
  }

  const double cpuBefore = mainThreadCpu();
  last = clock.elapsed();
  lastCpuMs = threadCpuMs();
  meter.start(5);
  QTimer::singleShot(seconds * 1000, [] { QCoreApplication::quit(); });
  QCoreApplication::exec();
  meter.stop();
  const double wall = double(clock.elapsed()) / 1000;
  const double cpu = mainThreadCpu() - cpuBefore;
  const kb::bench::ProcFigures figures = kb::bench::ReadProc(::getpid());

  std::printf("%ld %lld %.0f %.1f %d\n", figures.peakKB, worstMs, busiestMs, cpu / wall * 100, guardTripped ? 1 : 0);
  std::fflush(stdout);
  // Ending here: a connector that would not stop or a player still answering does not hold the figures up.
  controller.reset();
  for (auto& player : players) player->kill();
  // What the stand-in and its child left running (with the older supervisor they are in this process's group).
  std::vector<qint64> leftovers{supervisor ? supervisor->processId() : 0};
  QFile child(dir + QStringLiteral("/grandchild.pid"));
  if (child.open(QIODevice::ReadOnly)) leftovers.push_back(child.readAll().trimmed().toLongLong());
  for (qint64 pid : leftovers) {
    if (pid > 0) ::kill(pid_t(pid), SIGKILL);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir.toStdString(), ignored);
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  kb::bench::RunInPrivateSession(argc, argv);
  QCoreApplication app(argc, argv);
  const QStringList arguments = QCoreApplication::arguments();
  if (arguments.value(1) == QLatin1String("--player"))
    return runPlayer(arguments.value(2), arguments.value(3).toLong());
  if (arguments.value(1) == QLatin1String("--scenario")) {
    for (const Scenario& scenario : kScenarios) {
      if (arguments.value(2) == QLatin1String(scenario.name)) return runScenario(scenario, arguments.value(3).toInt());
    }
    return 2;
  }

  const int seconds = arguments.size() > 1 ? arguments.value(1).toInt() : 10;
  const QStringList chosen = arguments.mid(2);
  std::printf(
      "| scenario (%d s each) | peak RSS | longest main-thread stall | longest main-thread work | main-thread CPU |\n"
      "|---|---|---|---|---|\n",
      seconds);
  for (const Scenario& scenario : kScenarios) {
    if (!chosen.isEmpty() && !chosen.contains(QLatin1String(scenario.name))) continue;
    QProcess run;
    run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    run.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--scenario"), QLatin1String(scenario.name), QString::number(seconds)});
    run.waitForFinished(-1);
    const QList<QByteArray> figures = run.readAllStandardOutput().trimmed().split(' ');
    if (figures.size() != 5) {
      std::printf("| %s | failed | | | |\n", scenario.name);
      continue;
    }
    std::printf("| %s | %.1f MB%s | %lld ms | %s ms | %s %% |\n", scenario.name, figures[0].toDouble() / 1024,
                figures[4] == "1" ? " (stopped at 1 GiB)" : "", figures[1].toLongLong(), figures[2].constData(),
                figures[3].constData());
    std::fflush(stdout);
  }
  return 0;
}
