// The supervisor tests' harness: a supervisor on a manual clock with its callbacks recorded.
#pragma once

#include <signal.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>
#include <QThread>
#include <functional>
#include <memory>

#include "fakes/manual_clock.h"
#include "storage/key_store.h"
#include "storage/storage_key.h"
#include "supervisor/helper_supervisor.h"
#include "temp_dir.h"
#include "fakes/wait_for.h"

namespace kb::companion::testing {

using protocol::Envelope;
using storage::KeyCallback;
using storage::KeyStore;
using storage::MemoryKeyStore;
using storage::StorageKey;
using supervisor::HelperSupervisor;

using namespace std::chrono_literals;

// True while a process with this id exists (a zombie included).
inline bool processExists(qint64 pid) { return pid > 0 && ::kill(pid_t(pid), 0) == 0; }

// One supervisor on a hand-driven clock, a private 0700 directory and a key store (in memory unless `keyStore`
// is pointed elsewhere, or the given key provider), recording what it publishes.
class SupervisorHarness {
 public:
  explicit SupervisorHarness(const QString& executable, HelperSupervisor::StorageKeyProvider keys = {}) {
    if (!keys) {
      keys = [this](KeyCallback<QStringList> done) {
        StorageKey::loadForDirectory(*keyStore, dir.path(), std::move(done));
      };
    }
    supervisor = std::make_unique<HelperSupervisor>(executable, dir.path(), std::move(keys), clock);
    QObject::connect(supervisor.get(), &HelperSupervisor::messageChanged,
                     [this](const QString& message) { messages.append(message); });
    supervisor->onReady = [this] { ++readyCalls; };
    supervisor->onUnavailable = [this] { ++unavailableCalls; };
    supervisor->onNativeCommand = [this](const Envelope& command) { commands.append(command); };
  }

  // The supervisor goes first: its shutdown still publishes to the records below.
  ~SupervisorHarness() { supervisor.reset(); }

  void setMode(const char* mode) {
    QFile file(dir.file("standin.mode"));
    file.open(QIODevice::WriteOnly);
    file.write(mode);
  }

  QStringList received() const {
    QFile file(dir.file("received.log"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
  }

  bool waitForReady() {
    return waitFor([this] { return supervisor->ready(); });
  }
  // Waits until the current connector has ended and its end has been handled.
  bool waitForExit() {
    return waitFor([this] { return supervisor->processId() == 0; });
  }

  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  MemoryKeyStore store;
  KeyStore* keyStore = &store;
  std::unique_ptr<HelperSupervisor> supervisor;
  QStringList messages;
  int readyCalls = 0;
  int unavailableCalls = 0;
  QList<Envelope> commands;
};

}  // namespace kb::companion::testing
