// ScriptedMusicAccess and the hand-driven clock, timer and inbox the controller tests use.
#pragma once

// A MusicAccess double whose answers the test scripts, and the pieces that drive a controller without real time:
// a settable wall clock, a polling timer fired by hand, and an inbox that waits for what arrives on other threads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "music/music_access.h"
#include "music/native_music_controller.h"
#include "music/work_queue.h"

namespace kb::testing {

using music::MusicAccess;
using protocol::JSONObject;

using protocol::JSONArray;
using protocol::JSONValue;

class ScriptedMusicAccess : public music::MusicAccess {
 public:
  std::function<JSONObject()> onSnapshot = [] { return JSONObject{}; };
  std::function<std::optional<JSONObject>()> onArtwork = [] { return std::nullopt; };
  std::function<bool(const QString&)> onFavorite = [](const QString&) { return false; };
  std::function<bool(const QString&, bool, const music::Admission&)> onSetFavorite =
      [](const QString&, bool desired, const music::Admission&) { return desired; };
  std::function<void()> onAuthorization = [] {};
  std::function<JSONObject()> onDiagnostics;
  std::function<QString()> onPlayerName = [] { return QString(); };
  std::function<std::optional<QString>()> onArtworkSource = [] { return std::nullopt; };
  std::function<void()> onPrepare = [] {};
  // When set, readings come from here (a failure code among them) instead of through snapshot().
  std::function<Reading()> onReading;
  // Set before the controller is made: whether it may run everything but artwork on its owner's thread.
  bool nonBlocking = false;

  std::atomic<int> snapshots{0}, artworks{0}, favorites{0}, writes{0};

  bool neverBlocks() const override { return nonBlocking; }
  void prepare() override { onPrepare(); }

  void requestAuthorization() override { onAuthorization(); }
  JSONObject snapshot() override {
    ++snapshots;
    return onSnapshot();
  }
  Reading reading() override { return onReading ? onReading() : MusicAccess::reading(); }
  QString playerName() override { return onPlayerName(); }
  std::optional<QString> artworkSource() override { return onArtworkSource(); }
  JSONObject favoriteDiagnostics() override {
    return onDiagnostics ? onDiagnostics() : MusicAccess::favoriteDiagnostics();
  }
  std::optional<JSONObject> artworkSnapshot() override {
    auto result = onArtwork();
    ++artworks;
    return result;
  }
  // Only the plain read is provided: the admission checks around it are the interface's default.
  bool favorite(const QString& trackRef) override {
    ++favorites;
    return onFavorite(trackRef);
  }
  using MusicAccess::favorite;
  bool setFavorite(const QString& trackRef, bool desired, const music::Admission& admission) override {
    ++writes;
    return onSetFavorite(trackRef, desired, admission);
  }
};

// Wall clock at a settable Unix millisecond.
struct ManualClock {
  std::atomic<std::int64_t> ms{1'800'000'000'000};
  music::NativeMusicController::Now now() {
    return [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms.load())); };
  }
};

// Polling timers that fire only when the test says so; each event runs on the controller's queue.
class ManualTimers {
 public:
  music::NativeMusicController::TimerFactory factory() {
    return [this](music::WorkQueue& queue, std::chrono::nanoseconds interval, std::function<void()> event) {
      std::lock_guard lock(mutex_);
      intervals.push_back(interval);
      auto timer = std::make_shared<Timer>();
      timer->queue = &queue;
      timer->event = std::move(event);
      current_ = timer;
      return std::unique_ptr<music::RepeatingTimer>(new Handle(timer));
    };
  }
  // Queues one event of the newest timer unless it was cancelled; returns whether it did.
  bool fire() {
    std::lock_guard lock(mutex_);
    auto timer = current_.lock();
    if (!timer || timer->cancelled) return false;
    timer->queue->async(timer->event);
    return true;
  }
  std::vector<std::chrono::nanoseconds> intervals;

 private:
  struct Timer {
    music::WorkQueue* queue = nullptr;
    std::function<void()> event;
    std::atomic<bool> cancelled{false};
  };
  struct Handle : music::RepeatingTimer {
    explicit Handle(std::shared_ptr<Timer> timer) : timer(std::move(timer)) {}
    void cancel() override { timer->cancelled = true; }
    std::shared_ptr<Timer> timer;
  };
  std::mutex mutex_;
  std::weak_ptr<Timer> current_;
};

// Collects values delivered on other threads.
template <typename T>
class Inbox {
 public:
  // Notifies under the lock: a waiter may destroy the inbox as soon as it sees the value.
  void push(T value) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(value));
    changed_.notify_all();
  }
  // Waits until at least `count` values have arrived (at most a few seconds) and returns all of them.
  std::vector<T> waitFor(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return items_.size() >= count; });
    return {items_.begin(), items_.end()};
  }
  std::vector<T> all() {
    std::lock_guard lock(mutex_);
    return {items_.begin(), items_.end()};
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
};

// A gate that work on another thread waits at until the test opens it, one pass per release.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return passes_ > 0; });
    --passes_;
    --waiting_;
  }
  void release(int passes = 1) {
    std::lock_guard lock(mutex_);
    passes_ += passes;
    changed_.notify_all();
  }
  // Waits until `count` threads stand at the gate.
  bool waitForWaiting(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  int passes_ = 0;
};

}  // namespace kb::testing
