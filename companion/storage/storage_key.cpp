#include "storage/storage_key.h"

#include <errno.h>
#include <sys/random.h>
#include <sys/stat.h>

#include "storage/storage_error.h"

namespace kb::storage {

bool StorageKey::systemRandom(std::uint8_t* data, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = getrandom(data + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += std::size_t(n);
  }
  return true;
}

QString StorageKey::textForm(const SecretBytes& key) {
  static const char16_t kHex[] = u"0123456789abcdef";
  QString text(qsizetype(key.size() * 2), Qt::Uninitialized);
  for (std::size_t i = 0; i < key.size(); ++i) {
    text[qsizetype(2 * i)] = QChar(kHex[key.data()[i] >> 4]);
    text[qsizetype(2 * i + 1)] = QChar(kHex[key.data()[i] & 15]);
  }
  return text;
}

QString StorageKey::loadOrCreate(KeyStore& store, bool allowCreation, const RandomSource& random) {
  const QString serviceName = QString::fromLatin1(kService);
  const QString accountName = QString::fromLatin1(kAccount);
  if (std::optional<SecretBytes> stored = store.find(serviceName, accountName)) {
    if (stored->size() != kSize)
      throw StorageError::keychain(keystatus::kUnusableItem, QStringLiteral("stored key is not 32 bytes"));
    return textForm(*stored);
  }
  if (!allowCreation) throw StorageError::missingKey();

  SecretBytes fresh(kSize);
  if (!random(fresh.data(), fresh.size())) throw StorageError::randomFailure();
  if (store.add(serviceName, accountName, fresh) == KeyStore::AddResult::duplicate) {
    // Another process created it meanwhile.
    return loadOrCreate(store, true, random);
  }
  // Read back: a store that replaces items on add may hold a racing creator's key, and that is the one the
  // connector's state will be sealed with.
  std::optional<SecretBytes> stored = store.find(serviceName, accountName);
  if (!stored) throw StorageError::keychain(keystatus::kUnavailable, QStringLiteral("the new key was not stored"));
  if (stored->size() != kSize)
    throw StorageError::keychain(keystatus::kUnusableItem, QStringLiteral("stored key is not 32 bytes"));
  return textForm(*stored);
}

QString StorageKey::loadForDirectory(KeyStore& store, const QString& directory) {
  struct stat info {};
  const bool hasConfig = lstat((directory + QStringLiteral("/config.json")).toLocal8Bit().constData(), &info) == 0;
  return loadOrCreate(store, !hasConfig);
}

QString StorageKey::loadOrCreate(bool allowCreation) {
  SecretServiceKeyStore store;
  return loadOrCreate(store, allowCreation);
}

}  // namespace kb::storage
