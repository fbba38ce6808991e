// libFuzzer entry for the connector's output as the supervisor routes it: the input is split into chunks that
// arrive from a running connector (a stand-in that reads and discards what it is sent), with "@0" and "@1" standing
// for the ids of the requests still waiting for a result. Results reach their callers, "status" lines the status,
// and every "nativeCommand" is answered with a "nativeResult" line that the connector reads.
#include <QCoreApplication>
#include <QFile>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "companion_fuzz.h"
#include "fakes/manual_clock.h"
#include "fuzz_dir.h"
#include "supervisor/helper_supervisor.h"

namespace kb::supervisor {

struct HelperSupervisorFuzzing {
  static void receive(HelperSupervisor& s, const QByteArray& chunk) { s.receive(chunk, s.generation_); }
  static QStringList pending(const HelperSupervisor& s) {
    QStringList ids;
    for (const auto& [id, _] : s.pending_) ids.append(id);
    return ids;
  }
  static bool running(const HelperSupervisor& s) { return s.processRunning(); }
};

}  // namespace kb::supervisor

namespace {

using kb::fuzz::check;
using kb::protocol::Envelope;
using kb::protocol::JSONObject;
using kb::protocol::JSONValue;
using kb::supervisor::HelperSupervisor;
using Fuzzing = kb::supervisor::HelperSupervisorFuzzing;

QString standIn() {
  static const QString path = [] {
    const QString file = QString::fromStdString(kb::fuzz::ScratchDir()) + "/connector";
    QFile script(file);
    check(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\nexec cat >/dev/null\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return file;
  }();
  return path;
}

// The model's answer when the command is not for the current run, and the controller's success.
QList<Envelope> answers(const Envelope& command) {
  JSONObject refused{{"ok", false}, {"code", "native_bridge_unavailable"}};
  JSONObject done{{"ok", true}, {"data", JSONObject{{"favorited", true}}}};
  for (const QString key : {"generation", "nativeGeneration"}) {
    if (auto it = command.payload.find(key); it != command.payload.end()) {
      refused.insert(key, *it);
      done.insert(key, *it);
    }
  }
  return {Envelope(command.id, "nativeResult", refused), Envelope(command.id, "nativeResult", done)};
}

struct Rig {
  kb::companion::testing::ManualClock clock;
  std::unique_ptr<HelperSupervisor> supervisor;
  int commands = 0;

  Rig() {
    supervisor = std::make_unique<HelperSupervisor>(
        standIn(), QString::fromStdString(kb::fuzz::ScratchDir()),
        [](kb::storage::KeyCallback<QStringList> done) { done(QStringList{QString(64, u'1')}); },
        std::shared_ptr<kb::supervisor::SupervisorClock>(&clock, [](auto*) {}));
    supervisor->onNativeCommand = [this](const Envelope& command) {
      ++commands;
      for (const Envelope& answer : answers(command)) {
        const std::optional<QByteArray> line = HelperSupervisor::nativeResultLine(answer);
        check(line.has_value());
        kb::fuzz::connectorReadsResult(*line, command.id);
        supervisor->reply(answer);
      }
    };
    supervisor->launch();
  }
  ~Rig() { supervisor.reset(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kb::fuzz::startQt();
  static std::unique_ptr<Rig> rig;
  if (!rig || !Fuzzing::running(*rig->supervisor)) {
    rig.reset();
    rig = std::make_unique<Rig>();
    check(Fuzzing::running(*rig->supervisor));
  }
  FuzzedDataProvider in(data, size);
  while (in.remaining_bytes() > 0 && Fuzzing::running(*rig->supervisor)) {
    QByteArray chunk = QByteArray::fromStdString(in.ConsumeRandomLengthString(4096));
    const QStringList pending = Fuzzing::pending(*rig->supervisor);
    for (qsizetype i = 0; i < pending.size() && i < 2; ++i) chunk.replace("@" + QByteArray::number(i), pending[i].toUtf8());
    if (chunk.isEmpty()) continue;  // an empty read is the end of the output
    Fuzzing::receive(*rig->supervisor, chunk);
    check(rig->supervisor->pendingCount() <= HelperSupervisor::kMaxPending);
  }
  // What the stand-in was sent is drained while the event loop runs.
  QCoreApplication::processEvents();
  return 0;
}
