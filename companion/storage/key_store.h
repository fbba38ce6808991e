// KeyStore: the seam of the secret store that keeps the storage key, with its Secret Service and in-memory stores.
#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "storage/secret_bytes.h"
#include "storage/storage_error.h"

namespace kb::storage {

// What a key-store operation ends with: its value, or the StorageError that stopped it.
template <typename T>
class KeyResult {
 public:
  KeyResult(T value) : value_(std::move(value)) {}
  KeyResult(StorageError error) : error_(std::move(error)) {}

  bool ok() const { return value_.has_value(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  const StorageError& error() const { return *error_; }

 private:
  std::optional<T> value_;
  std::optional<StorageError> error_;
};

template <typename T>
using KeyCallback = std::function<void(KeyResult<T>)>;

// The store that keeps the storage key outside the private directory: one item named by service and account.
// Operations complete through their callback, at once or later on the calling (main) thread; a store that is
// destroyed drops the callbacks of what is still running. Failures are StorageError(keychain, status).
class KeyStore {
 public:
  enum class AddResult { added, duplicate };

  virtual ~KeyStore() = default;

  // The values of the matching items, the one to use first (where `add` writes); empty when there is none.
  virtual void find(const QString& service, const QString& account, KeyCallback<std::vector<SecretBytes>> done) = 0;
  // Adds the item. A store that cannot tell (the Secret Service replaces an item with the same attributes)
  // reports added; the caller reads the item back and uses what is stored. `value` is read before add returns.
  virtual void add(const QString& service, const QString& account, const SecretBytes& value,
                   KeyCallback<AddResult> done) = 0;
};

// Status codes of the Secret Service store in StorageError(keychain).
namespace keystatus {
inline constexpr std::int32_t kUnusableItem = 0;
// The service did not answer within the time-out.
inline constexpr std::int32_t kTimedOut = -1;
// No bus, or no Secret Service on it.
inline constexpr std::int32_t kUnavailable = -2;
// An unlock or create prompt was dismissed, or nobody answered it.
inline constexpr std::int32_t kDismissed = -3;
// The service answered with an error or with something unusable.
inline constexpr std::int32_t kRefused = -4;
// The encrypted session could not be agreed on (a value the service sent, or derived keys that differ).
inline constexpr std::int32_t kExchangeFailed = -5;

// Failures that may pass by themselves (a keyring that hangs or is not running yet, a session that did not
// agree), worth trying again later.
inline bool transient(const StorageError& error) {
  return error.kind() == StorageError::Case::keychain &&
         (error.status() == kTimedOut || error.status() == kUnavailable || error.status() == kExchangeFailed);
}
}  // namespace keystatus

// Why the key could not be had, as the user is told: each cause has its own sentence.
enum class KeyCause {
  noKeyring,      // no Secret Service on the bus
  keyringLocked,  // locked, a prompt dismissed or timed out, or any other failure of the store or directory
  noStoredKey,    // no stored key while sealed settings exist
  damagedKey,     // a stored value that is not 32 bytes
};
KeyCause causeOf(const StorageError& error);
// Whether the key may come once the keyring appears on the bus or its collection is unlocked: the failures that
// wait for the keyring rather than for a decision of the user's.
bool waitsForKeyring(const StorageError& error);

// The Secret Service (org.freedesktop.secrets) over the session bus, spoken with QtDBus in an encrypted session
// (dh-ietf1024-sha256-aes128-cbc-pkcs7). Every call is asynchronous and bounded by `timeout`; a prompt (locked
// collection) is answered by a person, so it gets `promptTimeout`. Use it on the thread that runs the event loop.
class SecretServiceKeyStore : public KeyStore {
 public:
  static constexpr const char* kLabel = "KestrelBox Companion storage key";
  static constexpr const char* kContentType = "application/octet-stream";

  explicit SecretServiceKeyStore(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                 std::chrono::milliseconds promptTimeout = std::chrono::minutes(2));
  ~SecretServiceKeyStore() override;

  void find(const QString& service, const QString& account, KeyCallback<std::vector<SecretBytes>> done) override;
  void add(const QString& service, const QString& account, const SecretBytes& value,
           KeyCallback<AddResult> done) override;

 private:
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds promptTimeout_;
  // Parent of the conversations in progress: destroying the store ends them without their callbacks.
  std::unique_ptr<QObject> conversations_;
};

// Keeps items in memory, for tests and for running without a secret store. Completes at once.
class MemoryKeyStore : public KeyStore {
 public:
  void find(const QString& service, const QString& account, KeyCallback<std::vector<SecretBytes>> done) override;
  void add(const QString& service, const QString& account, const SecretBytes& value,
           KeyCallback<AddResult> done) override;

  // The item as stored, or nothing.
  std::optional<SecretBytes> get(const QString& service, const QString& account) const;
  // Puts an item in place or replaces it, as another program could.
  void put(const QString& service, const QString& account, SecretBytes value);
  std::size_t count() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<QString, QString>, SecretBytes> items_;
};

}  // namespace kb::storage
