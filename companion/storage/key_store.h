// KeyStore: the seam of the secret store that keeps the storage key, with its Secret Service and in-memory stores.
#pragma once

#include <QString>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "storage/secret_bytes.h"

namespace kb::storage {

// The store that keeps the storage key outside the private directory: one item named by service and account.
// Failures throw StorageError(keychain, status).
class KeyStore {
 public:
  enum class AddResult { added, duplicate };

  virtual ~KeyStore() = default;

  // The item's value, or nothing when there is no such item.
  virtual std::optional<SecretBytes> find(const QString& service, const QString& account) = 0;
  // Adds the item. A store that cannot tell (the Secret Service replaces an item with the same attributes)
  // reports added; the caller reads the item back and uses what is stored.
  virtual AddResult add(const QString& service, const QString& account, const SecretBytes& value) = 0;
};

// Status codes of the Secret Service store in StorageError(keychain): a GLib error code of the call, or one of
// these when there is none.
namespace keystatus {
inline constexpr std::int32_t kUnusableItem = 0;
inline constexpr std::int32_t kTimedOut = -1;
inline constexpr std::int32_t kUnavailable = -2;
}  // namespace keystatus

// The Secret Service (libsecret) over its asynchronous interface, each call bounded by a time-out, so that a
// locked keyring that would prompt, or a bus without a Secret Service, gives an error instead of hanging.
class SecretServiceKeyStore : public KeyStore {
 public:
  static constexpr const char* kLabel = "KestrelBox Companion storage key";

  explicit SecretServiceKeyStore(std::chrono::milliseconds timeout = std::chrono::seconds(10)) : timeout_(timeout) {}

  std::optional<SecretBytes> find(const QString& service, const QString& account) override;
  AddResult add(const QString& service, const QString& account, const SecretBytes& value) override;

 private:
  std::chrono::milliseconds timeout_;
};

// Keeps items in memory, for tests and for running without a secret store.
class MemoryKeyStore : public KeyStore {
 public:
  std::optional<SecretBytes> find(const QString& service, const QString& account) override;
  AddResult add(const QString& service, const QString& account, const SecretBytes& value) override;

  // Puts an item in place or replaces it, as another program could.
  void put(const QString& service, const QString& account, SecretBytes value);
  std::size_t count() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<QString, QString>, SecretBytes> items_;
};

}  // namespace kb::storage
