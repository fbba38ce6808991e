#pragma once

// Waiting in tests for what the event loop brings, bounded in real time.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <chrono>
#include <functional>

namespace kb::companion::testing {

// Runs the event loop until `condition` holds, for at most `limit` of real time.
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!condition()) {
    if (elapsed.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QThread::usleep(500);
  }
  return true;
}

}  // namespace kb::companion::testing
