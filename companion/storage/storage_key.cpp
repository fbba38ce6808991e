/*
 * Gets the storage key from the secret store as hexadecimal text, making one if none is stored and
 * creation is allowed. loadForDirectory decides on creation, loadOrCreate looks up before it adds,
 * and after an add the store is read again, so the answer is what it holds rather than what was
 * generated. Each step runs in the callback of the one before and hands `done` along.
 */
#include "storage/storage_key.h"

#include <errno.h>
#include <sys/random.h>
#include <sys/stat.h>

#include "storage/storage_error.h"

namespace kb::storage {

bool StorageKey::systemRandom(std::uint8_t* data, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    // May return fewer bytes than asked, so each round continues after those already filled.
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
  // Left uninitialized because the loop writes both digits of each byte: 0xa7 at index 1 puts 'a'
  // at 2 and '7' at 3.
  QString text(qsizetype(key.size() * 2), Qt::Uninitialized);
  for (std::size_t i = 0; i < key.size(); ++i) {
    text[qsizetype(2 * i)] = QChar(kHex[key.data()[i] >> 4]);
    text[qsizetype(2 * i + 1)] = QChar(kHex[key.data()[i] & 15]);
  }
  return text;
}

namespace {

const QString kService = QString::fromLatin1(StorageKey::kService);
const QString kAccount = QString::fromLatin1(StorageKey::kAccount);

// The 32-byte values, in order; the others cannot be a key and are passed over.
KeyResult<QStringList> textsOf(const std::vector<SecretBytes>& stored) {
  QStringList keys;
  for (const SecretBytes& value : stored) {
    if (value.size() == StorageKey::kSize) keys.append(StorageKey::textForm(value));
  }
  // Fails only when no value fits: sizes 32 and 5 still yield one key.
  if (keys.isEmpty())
    return StorageError::keychain(keystatus::kUnusableItem, QStringLiteral("stored key is not 32 bytes"));
  return keys;
}

// After our add: what the store holds now is the key, whoever wrote it last.
void readBack(KeyStore& store, KeyCallback<QStringList> done) {
  store.find(kService, kAccount, [done = std::move(done)](KeyResult<std::vector<SecretBytes>> found) {
    if (!found.ok()) return done(found.error());
    if (found.value().empty())
      return done(StorageError::keychain(keystatus::kUnavailable, QStringLiteral("the new key was not stored")));
    done(textsOf(found.value()));
  });
}

}  // namespace

void StorageKey::loadOrCreate(KeyStore& store, bool allowCreation, KeyCallback<QStringList> done,
                              RandomSource random) {
  store.find(kService, kAccount,
             [&store, allowCreation, done = std::move(done),
              random = std::move(random)](KeyResult<std::vector<SecretBytes>> found) mutable {
               if (!found.ok()) return done(found.error());
               // Any stored item ends the search here, even one of the wrong size, so an unusable
               // value leads to an error and not to a new key.
               if (!found.value().empty()) return done(textsOf(found.value()));
               if (!allowCreation) return done(StorageError::missingKey());

               SecretBytes fresh(kSize);
               if (!random(fresh.data(), fresh.size())) return done(StorageError::randomFailure());
               store.add(kService, kAccount, fresh,
                         [&store, done = std::move(done), random](KeyResult<KeyStore::AddResult> added) mutable {
                           if (!added.ok()) return done(added.error());
                           // Another process created it meanwhile.
                           if (added.value() == KeyStore::AddResult::duplicate)
                             return loadOrCreate(store, true, std::move(done), std::move(random));
                           // A store that replaces items on add may hold a racing creator's key, and that is the
                           // one the connector's state will be sealed with.
                           readBack(store, std::move(done));
                         });
             });
}

void StorageKey::loadForDirectory(KeyStore& store, const QString& directory, KeyCallback<QStringList> done) {
  struct stat info {};
  // lstat does not follow links, so even a dangling link named config.json rules out creating a
  // key.
  const bool hasConfig = lstat((directory + QStringLiteral("/config.json")).toLocal8Bit().constData(), &info) == 0;
  loadOrCreate(store, !hasConfig, std::move(done));
}

}  // namespace kb::storage
