// StorageKey: loads or creates the storage key in the secret store.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

#include "storage/key_store.h"
#include "storage/secret_bytes.h"

namespace kb::storage {

// The 32-byte key with which the connector seals its state. It lives in the secret store and reaches the
// connector only through "initialize"; it is never written into the private directory.
struct StorageKey {
  static constexpr const char* kService = "com.marrowgate.kestrelbox.companion";
  static constexpr const char* kAccount = "storage-key";
  static constexpr std::size_t kSize = 32;

  // Fills the buffer from the system's secure random source; false when that fails.
  using RandomSource = std::function<bool(std::uint8_t*, std::size_t)>;
  static bool systemRandom(std::uint8_t* data, std::size_t size);

  // The keys' text forms for `done`, the one to use first: the stored keys (several items may hold different
  // ones; the others are for when the first does not open the settings), or a new one when none is stored and
  // creation is allowed. Fails with StorageError: missingKey, randomFailure, or keychain (status 0 when no stored
  // value is 32 bytes; such a value is never replaced). Completes when the store's operations do; `store` must live
  // until then.
  static void loadOrCreate(KeyStore& store, bool allowCreation, KeyCallback<QStringList> done,
                           RandomSource random = systemRandom);

  // The keys for a connector state directory: a new key only while the directory holds no config.json, since
  // sealed settings cannot be opened with a new key.
  static void loadForDirectory(KeyStore& store, const QString& directory, KeyCallback<QStringList> done);

  // 64 lower-case hexadecimal digits, two per byte, high digit first.
  static QString textForm(const SecretBytes& key);
};

}  // namespace kb::storage
