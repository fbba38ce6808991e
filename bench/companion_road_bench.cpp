// The companion side of the desktop road as users run it: the model, the real supervisor with the
// real `kestrelbox-roon desktop`, and the music controller reading the simulated Music app, against
// the service stand-in over HTTPS and the Roon Core substitute on 127.0.0.1. Prints
//   - Music track change -> snapshot POST at the service (each change is a rewrite of the simulated
//     app's script; the POST is the first snapshot whose Music zone carries the new track),
//   - favorite command queued at the service -> its result posted back,
//   - the companion process's RSS and CPU over a stretch of steady playback.
// Reports figures; never fails on time.
//
// usage: companion_road_bench [steady seconds (default 60)] [track changes (default 15)] [commands (default 5)]
//
// The companion runs in a child process of its own (so that its figures are its own), inside a
// private mount namespace where the system CA bundle also holds the stand-in's CA: the connector
// gets only HOME, PATH and LANG, so SSL_CERT_FILE cannot carry it. Needs root or user namespaces.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connector/tests/peers.h"
#include "e2e_companion_rig.h"
#include "e2e_private_trust.h"
#include "proc_figures.h"
#include "testing/service/service.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kb::companion::testing::CompanionRig;
using kb::companion::testing::musicScript;
using kb::companion::testing::replaceFile;
using kb::testing::Answer;
using kb::testing::Service;

const std::string kSnapshots = "/api/connectors/roon/snapshot";
const std::string kCommands = "/api/connectors/native/commands";
const std::string kResults = "/api/connectors/native/result";
const char* kRoonZones =
    R"({"zones":[{"zone_id":"living-room","display_name":"Living Room","state":"playing","now_playing":)"
    R"({"image_key":"","three_line":{"line1":"Roon Song","line2":"Roon Artist","line3":"Roon Album"}}}]})";

QJsonObject json(const std::string& text) { return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object(); }

QJsonObject musicZone(const Service& service) {
  auto posts = service.requests(kSnapshots);
  if (posts.empty()) return {};
  for (const QJsonValue& z : json(posts.back().body).value(u"zones").toArray()) {
    if (z.toObject().value(u"id").toString() == u"applemusic") return z.toObject();
  }
  return {};
}

template <class F>
bool until(F pred, std::chrono::milliseconds limit, std::chrono::milliseconds step = 1ms) {
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Summary {
  double median = 0, max = 0;
  std::size_t n = 0;
};
Summary summarize(std::vector<double> v) {
  Summary s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  s.max = v.back();
  return s;
}

// The first child process of `pid` (the connector under the companion), 0 when there is none.
pid_t childOf(pid_t pid) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = 0;
  children >> child;
  return child;
}

// The companion process: reads "origin ca roonHost script workdir pairingCode" from `in`, runs
// until `in` closes.
int companion(int in, FILE* report) {
  std::string line;
  char c;
  while (read(in, &c, 1) == 1 && c != '\n') line += c;
  std::istringstream words(line);
  std::string origin, ca, roonHost, script, work, code;
  words >> origin >> ca >> roonHost >> script >> work >> code;
  if (std::string why = kb::companion::testing::enterPrivateMountNamespace(); !why.empty()) {
    std::fprintf(stderr, "companion: %s\n", why.c_str());
    return 2;
  }
  if (std::string why = kb::companion::testing::trustInThisNamespace(ca, work); !why.empty()) {
    std::fprintf(stderr, "companion: %s\n", why.c_str());
    return 2;
  }
  int argc = 1;
  char name[] = "companion";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  kb::companion::testing::RigOptions options;
  options.connector = QStringLiteral(KB_BINARY_DIR "/connector/cmd/kestrelbox-roon/kestrelbox-roon");
  if (const char* other = std::getenv("KB_CONNECTOR")) options.connector = QString::fromLocal8Bit(other);
  options.workDirectory = QString::fromStdString(work);
  options.bridgeOrigin = QString::fromStdString(origin);
  options.roonHost = QString::fromStdString(roonHost);
  options.simulationScript = QString::fromStdString(script);
  // Tells the parent when a Music snapshot with a new track leaves for the connector (both processes read
  // the same monotonic clock).
  QString lastTrack;
  options.onSend = [&](const QString& type, const kb::protocol::JSONObject& payload) {
    if (type != u"nativeSnapshot") return;
    auto track = payload.value(QStringLiteral("track")).object();
    const QString name = track ? track->value(QStringLiteral("name")).string().value_or(QString()) : QString();
    if (name == lastTrack) return;
    lastTrack = name;
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
    std::fprintf(report, "%lld %s\n", static_cast<long long>(now), qPrintable(name));
    std::fflush(report);
  };
  CompanionRig rig(options);
  rig.start();
  auto& model = rig.model();
  if (!CompanionRig::waitFor([&] { return model.notice().startsWith(u"Pair this companion"); }, 30s)) {
    std::fprintf(stderr, "companion: no start-up (%s)\n", qPrintable(model.notice()));
    return 2;
  }
  model.setPairingCode(QString::fromStdString(code));
  model.pair(false);
  QSocketNotifier closed(in, QSocketNotifier::Read);
  QObject::connect(&closed, &QSocketNotifier::activated, &app, [&] { app.quit(); });
  app.exec();
  rig.shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int steadySeconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int changes = argc > 2 ? std::atoi(argv[2]) : 15;
  const int commands = argc > 3 ? std::atoi(argv[3]) : 5;

  // Fork before any thread exists: the companion gets its own process and namespace.
  int pipeFds[2], reportFds[2];
  if (pipe(pipeFds) != 0 || pipe(reportFds) != 0) return 1;
  const pid_t companionPid = fork();
  if (companionPid < 0) return 1;
  if (companionPid == 0) {
    close(pipeFds[1]);
    close(reportFds[0]);
    _exit(companion(pipeFds[0], fdopen(reportFds[1], "w")));
  }
  close(pipeFds[0]);
  close(reportFds[1]);
  // When each new track left the companion, by name.
  std::mutex sentMutex;
  std::map<std::string, Clock::time_point> sent;
  std::thread reader([&] {
    FILE* in = fdopen(reportFds[0], "r");
    char line[512];
    while (in && std::fgets(line, sizeof line, in)) {
      long long us = 0;
      char name[400] = {};
      if (std::sscanf(line, "%lld %399[^\n]", &us, name) != 2) continue;
      std::lock_guard lock(sentMutex);
      sent[name] = Clock::time_point(std::chrono::microseconds(us));
    }
    if (in) std::fclose(in);
  });

  char dirTemplate[] = "/tmp/kb-companion-bench.XXXXXX";
  const std::string work = mkdtemp(dirTemplate);
  Service service;
  service.always("/api/connectors/scrobbling",
                 Answer::Json(200, R"({"binding":"binding-1","enabled":true,"status":""})"));
  kb::testing::CoreThread roon([](kb::rooncore::Script& s) { s.zones = kRoonZones; });
  const std::string script = work + "/music.json";
  replaceFile(QString::fromStdString(script), musicScript(1, QStringLiteral("Track 0"), 600, 0));
  const std::string config =
      service.origin() + " " + service.caFile() + " " + roon.host + " " + script + " " + work + " PAIR-BENCH-1\n";
  if (write(pipeFds[1], config.data(), config.size()) != ssize_t(config.size())) return 1;

  auto finish = [&](int status) {
    close(pipeFds[1]);
    int ignored = 0;
    waitpid(companionPid, &ignored, 0);
    reader.join();
    std::string rm = "rm -rf '" + work + "'";
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", work.c_str());
    return status;
  };
  if (!until([&] { return musicZone(service).value(u"track").toObject().value(u"name").toString() == u"Track 0"; }, 60s,
             10ms)) {
    std::fprintf(stderr, "no Music zone reached the service\n");
    return finish(1);
  }

  // Track changes: rewrite the script at a varying point of the 1-s poll, wait for the POST. Changes come 4 to 5 s
  // apart, as far apart as the uploads that one change causes (the track, then its cover a little later, each
  // followed by the upload loop's 1-s pause), so that each is measured on its own.
  std::vector<double> changeDelays, toConnector, connectorToPost;
  for (int i = 1; i <= changes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(4000 + (i * 379) % 1000));
    const QString name = QStringLiteral("Track %1").arg(i);
    auto t0 = Clock::now();
    replaceFile(QString::fromStdString(script), musicScript(1 + i % 2, name, 600, 0));
    if (until([&] { return musicZone(service).value(u"track").toObject().value(u"name").toString() == name; }, 10s)) {
      auto posted = Clock::now();
      changeDelays.push_back(ms(posted - t0));
      std::lock_guard lock(sentMutex);
      if (auto it = sent.find(name.toStdString()); it != sent.end()) {
        toConnector.push_back(ms(it->second - t0));
        connectorToPost.push_back(ms(posted - it->second));
      }
    }
  }

  // Favorite commands: queue one, wait for its result at the service.
  std::vector<double> commandDelays;
  for (int i = 1; i <= commands; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700 + (i * 613) % 2000));
    auto asked = service.requests(kCommands);
    const QJsonObject favorite = musicZone(service).value(u"nativeFavorite").toObject();
    if (asked.empty() || favorite.isEmpty()) break;
    const QJsonObject last = json(asked.back().body);
    const QJsonObject command{{"id", QStringLiteral("bench-%1").arg(i)},
                              {"action", "setFavorite"},
                              {"trackRef", favorite.value(u"trackRef")},
                              {"generation", last.value(u"generation")},
                              {"nativeGeneration", last.value(u"nativeGeneration")},
                              {"expiresAt", double(QDateTime::currentMSecsSinceEpoch() + 25000)},
                              {"desiredState", i % 2 == 1}};
    const std::size_t before = service.requests(kResults).size();
    auto t0 = Clock::now();
    service.script(
        kCommands,
        {Answer::Json(200,
                      QJsonDocument(QJsonObject{{"command", command}}).toJson(QJsonDocument::Compact).toStdString())});
    if (until([&] { return service.requests(kResults).size() > before; }, 30s)) {
      commandDelays.push_back(ms(Clock::now() - t0));
      if (!json(service.requests(kResults).back().body).value(u"ok").toBool())
        std::fprintf(stderr, "command %d: %s\n", i, service.requests(kResults).back().body.c_str());
    }
  }

  // Steady playback: one long track, nothing else happening.
  replaceFile(QString::fromStdString(script), musicScript(9, QStringLiteral("Steady"), 3600, 0));
  std::this_thread::sleep_for(3s);
  const pid_t connectorPid = childOf(companionPid);
  kb::bench::ProcFigures before = kb::bench::ReadProc(companionPid),
                         connectorBefore = kb::bench::ReadProc(connectorPid);
  const std::size_t postsBefore = service.requests(kSnapshots).size();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(steadySeconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  kb::bench::ProcFigures after = kb::bench::ReadProc(companionPid), connectorAfter = kb::bench::ReadProc(connectorPid);
  const std::size_t steadyPosts = service.requests(kSnapshots).size() - postsBefore;

  Summary change = summarize(changeDelays), command = summarize(commandDelays);
  Summary first = summarize(toConnector), second = summarize(connectorToPost);
  std::printf("track change -> snapshot POST: median %.0f ms, max %.0f ms (%zu of %d)\n", change.median, change.max,
              change.n, changes);
  std::printf("  of which track change -> \"nativeSnapshot\" sent: median %.0f ms, max %.0f ms\n", first.median,
              first.max);
  std::printf("  and \"nativeSnapshot\" sent -> snapshot POST: median %.0f ms, max %.0f ms\n", second.median,
              second.max);
  std::printf("favorite queued -> result POST: median %.0f ms, max %.0f ms (%zu of %d)\n", command.median, command.max,
              command.n, commands);
  std::printf("companion over %.0f s of steady playback: RSS %.1f MiB (peak %.1f MiB), CPU %.3f %% of a core\n", wall,
              after.rssKB / 1024.0, after.peakKB / 1024.0, 100 * (after.cpuSeconds - before.cpuSeconds) / wall);
  std::printf("snapshot POSTs during steady playback: %zu in %.0f s\n", steadyPosts, wall);
  if (connectorPid)
    std::printf("connector (for comparison): RSS %.1f MiB, CPU %.3f %% of a core\n", connectorAfter.rssKB / 1024.0,
                100 * (connectorAfter.cpuSeconds - connectorBefore.cpuSeconds) / wall);
  return finish(0);
}
