// Resource figures of the companion core supervising the real connector: the time from launch to ready, and
// the memory and CPU of this process while the connector idles and "status" goes out every 5 seconds.
// Usage: companion_bench [idle seconds, default 60] [launches, default 10]. Reports; never fails on time.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "storage/key_store.h"
#include "storage/storage_key.h"
#include "supervisor/helper_supervisor.h"

using kb::storage::KeyCallback;
using kb::storage::MemoryKeyStore;
using kb::storage::StorageKey;
using kb::supervisor::HelperSupervisor;

namespace {

// Sleeps in the event loop until `condition` holds; a coarse timer bounds each wait.
bool runUntil(const std::function<bool()>& condition, int limitMs) {
  QElapsedTimer elapsed;
  elapsed.start();
  QTimer wake;
  wake.start(100);
  while (!condition()) {
    if (elapsed.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A field of /proc/<pid>/status in kB.
long statusKiB(const QString& pid, const char* field) {
  QFile file(QStringLiteral("/proc/%1/status").arg(pid));
  if (!file.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : file.readAll().split('\n')) {
    if (line.startsWith(field)) return line.mid(qsizetype(strlen(field))).trimmed().split(' ').first().toLong();
  }
  return -1;
}

// User plus system CPU seconds of another process, from /proc/<pid>/stat.
double processCpuSeconds(qint64 pid) {
  QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!file.open(QIODevice::ReadOnly)) return -1;
  const QByteArray stat = file.readAll();
  const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
  return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int idleSeconds = argc > 1 ? atoi(argv[1]) : 60;
  const int launches = argc > 2 ? atoi(argv[2]) : 10;

  char pattern[] = "/tmp/kb-companion-bench.XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const QString dir = QString::fromLocal8Bit(pattern);
  MemoryKeyStore store;
  auto key = [&](KeyCallback<QStringList> done) { StorageKey::loadForDirectory(store, dir, std::move(done)); };

  std::vector<double> readyMs;
  for (int i = 0; i < launches; ++i) {
    HelperSupervisor supervisor(QStringLiteral(KB_CONNECTOR_PATH), dir, key);
    QElapsedTimer elapsed;
    elapsed.start();
    supervisor.launch();
    if (!runUntil([&] { return supervisor.ready(); }, 10000)) {
      std::fprintf(stderr, "connector did not become ready: %s\n", qPrintable(supervisor.message()));
      return 1;
    }
    readyMs.push_back(double(elapsed.nsecsElapsed()) / 1e6);
    supervisor.shutdown();
  }
  std::sort(readyMs.begin(), readyMs.end());
  std::printf("launch -> ready (%d launches, real connector): min %.1f ms, median %.1f ms, max %.1f ms\n", launches,
              readyMs.front(), readyMs[readyMs.size() / 2], readyMs.back());

  HelperSupervisor supervisor(QStringLiteral(KB_CONNECTOR_PATH), dir, key);
  supervisor.launch();
  if (!runUntil([&] { return supervisor.ready(); }, 10000)) return 1;
  runUntil([&] { return supervisor.pendingCount() == 0; }, 5000);
  const qint64 connector = supervisor.processId();

  const double cpuBefore = cpuSeconds();
  const double connectorBefore = processCpuSeconds(connector);
  QElapsedTimer elapsed;
  elapsed.start();
  // Nothing of the benchmark's own runs meanwhile: only the supervisor's timers and pipes wake this process.
  QEventLoop idle;
  QTimer::singleShot(idleSeconds * 1000, &idle, &QEventLoop::quit);
  idle.exec();
  const double wall = double(elapsed.nsecsElapsed()) / 1e9;
  const double cpu = cpuSeconds() - cpuBefore;
  const double connectorCpu = processCpuSeconds(connector) - connectorBefore;
  const QString self = QStringLiteral("self");

  std::printf("idle supervision for %.1f s (\"status\" every 5 s): still ready: %s, pending: %d\n", wall,
              supervisor.ready() ? "yes" : "no", supervisor.pendingCount());
  std::printf("companion core process: CPU %.4f %% of a core (%.3f s), RSS %.1f MiB (peak %.1f MiB)\n",
              100.0 * cpu / wall, cpu, double(statusKiB(self, "VmRSS:")) / 1024.0,
              double(statusKiB(self, "VmHWM:")) / 1024.0);
  std::printf("idle connector (for comparison): CPU %.4f %% of a core, RSS %.1f MiB\n", 100.0 * connectorCpu / wall,
              double(statusKiB(QString::number(connector), "VmRSS:")) / 1024.0);

  supervisor.shutdown();
  QFile::remove(dir + QStringLiteral("/config.json"));
  system(("rm -rf '" + dir.toStdString() + "'").c_str());
  return 0;
}
