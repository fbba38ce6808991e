// The floor of the companion's idle contract on this machine: a bare Qt event loop that does only what the
// contract makes the companion do while idle, with none of its work. Each second a precise timer writes one
// snapshot-sized line to a child that echoes it (`cat`, standing in for the connector's answer) and the loop reads
// the echo; every fifth second a second line goes with it (the "status"). It prints its CPU time and wake-ups.
// With --gui the loop is a QApplication's with an icon in the tray, as the companion's is: the floor of a tray
// app, which needs a display and a tray (bench/companion/contract_floor.py runs both kinds on a private desktop).
//
//   contract_floor [seconds, default 60] [--gui]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <memory>

extern char** environ;

int main(int argc, char** argv) {
  const bool gui = argc > 2 && std::strcmp(argv[2], "--gui") == 0;
  std::unique_ptr<QCoreApplication> application =
      gui ? std::make_unique<QApplication>(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);
  QCoreApplication& app = *application;
  std::unique_ptr<QMenu> menu;
  std::unique_ptr<QSystemTrayIcon> tray;
  if (gui) {
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter(&pixmap).fillRect(8, 8, 48, 48, QColor(0xE0, 0x24, 0x3B));
    menu = std::make_unique<QMenu>();
    menu->addAction("Quit");
    tray = std::make_unique<QSystemTrayIcon>(QIcon(pixmap));
    tray->setContextMenu(menu.get());
    tray->show();
  }
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  char cat[] = "cat";
  char* childArgv[] = {cat, nullptr};
  pid_t child = 0;
  if (posix_spawnp(&child, "cat", &actions, nullptr, childArgv, environ) != 0) return 1;
  close(toChild[0]);
  close(fromChild[1]);
  fcntl(fromChild[0], F_SETFL, O_NONBLOCK);

  const QByteArray line = QByteArray(R"({"v":1,"id":"7D0E6C8A-3F0B-4F49-9E43-1B2C3D4E5F60","type":"nativeSnapshot","payload":)") +
                          QByteArray(R"({"provider":"applemusic","state":"stopped","positionMs":0,"durationMs":0,)") +
                          QByteArray(R"("track":null,"updatedAt":1766000000000,"generation":"X","sequence":1}})") + '\n';
  QSocketNotifier answers(fromChild[0], QSocketNotifier::Read);
  QObject::connect(&answers, &QSocketNotifier::activated, [&] {
    char buffer[8192];
    while (read(fromChild[0], buffer, sizeof buffer) > 0) {
    }
  });
  int tick = 0;
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    QByteArray out = line;
    if (++tick % 5 == 0) out += line;
    if (write(toChild[1], out.constData(), size_t(out.size())) < 0) app.exit(1);
  });
  timer.start(1000);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
  const int status = app.exec();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  const double cpu = ms(after.ru_utime) + ms(after.ru_stime) - ms(before.ru_utime) - ms(before.ru_stime);
  std::printf("%d s: CPU %.1f ms (%.3f %% of a core), user %.1f ms, system %.1f ms; woken from sleep %.2f a second\n",
              seconds, cpu, cpu / (seconds * 10.0), ms(after.ru_utime) - ms(before.ru_utime),
              ms(after.ru_stime) - ms(before.ru_stime), double(after.ru_nvcsw - before.ru_nvcsw) / seconds);
  close(toChild[1]);
  waitpid(child, nullptr, 0);
  return status;
}
