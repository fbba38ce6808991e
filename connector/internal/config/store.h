// The private state directory: its lock, the settings record and the sealed private state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"

namespace kb::config {

// The persisted settings.
struct Config {
  std::string CloudCode;     // persisted cloud pause code
  std::string BridgeOrigin;  // HTTPS origin of the service, no trailing slash
  std::string Host;          // fixed Roon Core "host:port"; empty means discovery
  std::string ConnectorID;
  std::string Token;  // paired when not empty
  std::string CoreID;
  std::string RoonToken;
  std::uint64_t Sequence = 0;
  bool RoonDisabled = false;
  bool AppleMusicEnabled = false;

  friend bool operator==(const Config&, const Config&) = default;
};

template <class V>
void describe(V& v, Config& c) {
  v("cloudCode", c.CloudCode, json::OmitEmpty);
  v("bridgeOrigin", c.BridgeOrigin);
  v("roonHost", c.Host, json::OmitEmpty);
  v("connectorId", c.ConnectorID, json::OmitEmpty);
  v("token", c.Token, json::OmitEmpty);
  v("coreId", c.CoreID, json::OmitEmpty);
  v("roonToken", c.RoonToken, json::OmitEmpty);
  v("sequence", c.Sequence);
  v("roonDisabled", c.RoonDisabled, json::OmitEmpty);
  v("appleMusicEnabled", c.AppleMusicEnabled, json::OmitEmpty);
}

// Releases the directory lock when destroyed (or by release()).
class DirLock {
 public:
  explicit DirLock(int fd) : fd_(fd) {}
  DirLock(DirLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DirLock& operator=(DirLock&&) = delete;
  ~DirLock() { release(); }
  void release();

 private:
  int fd_;
};

// Creates dir if needed and takes its lock without waiting.
Result<std::unique_ptr<DirLock>> Lock(const std::string& dir);

class Store {
 public:
  // An in-memory store (empty path); nothing is ever written.
  static std::shared_ptr<Store> InMemory(Config initial = {});

  Config Get() const;
  // change runs under the store's mutex with a copy; the copy is persisted, then becomes current.
  Status Update(const std::function<void(Config&)>& change);
  // Absent data reads (nothing when the file does not exist); present data writes.
  Result<std::optional<std::string>> PrivateState(const std::optional<std::string_view>& data);

  const std::string& Path() const { return path_; }
  bool Encrypted() const { return key_.has_value(); }

  Store(std::string path, Config data, std::optional<crypto::Key> key);
  // Replaces the source of nonces and temporary-file suffixes (tests use a failing one).
  void setRandom(RandomSource random);

 private:
  mutable std::mutex mu_;
  std::string path_;
  Config data_;
  std::optional<crypto::Key> key_;
  RandomSource random_ = SecureRandom;
};

// Plain store for the command-line words.
Result<std::shared_ptr<Store>> Open(const std::string& dir);
// Sealed store; key must be exactly 32 bytes.
Result<std::shared_ptr<Store>> OpenEncrypted(const std::string& dir, std::string_view key);

// The checks and flush used by the store, exposed for the package's tests.
Status privateDirectory(const std::string& dir);
Status privateFile(const std::string& path);
Status syncDirectory(const std::string& dir);

}  // namespace kb::config
