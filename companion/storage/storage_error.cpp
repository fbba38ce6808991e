/*
 * Builds the errors that storage code reports and sorts them for callers. The constructor is
 * private, so errors come from the named factories, of which only keychain takes a status; the
 * others set 0. causeOf and waitsForKeyring then judge by kind and status, never by the text.
 */
#include "storage/storage_error.h"

#include "storage/key_store.h"

namespace kb::storage {

namespace {

const char* name(StorageError::Case kind) {
  switch (kind) {
    case StorageError::Case::keychain:
      return "keychain";
    case StorageError::Case::unsafeDirectory:
      return "unsafeDirectory";
    case StorageError::Case::alreadyRunning:
      return "alreadyRunning";
    case StorageError::Case::missingKey:
      return "missingKey";
    case StorageError::Case::randomFailure:
      return "randomFailure";
  }
  return "unknown";
}

}  // namespace

StorageError::StorageError(Case kind, std::int32_t status, QString detail)
    : case_(kind), status_(status), detail_(std::move(detail)) {
  // Built once here, since what() is noexcept and returns a pointer into this string. Status 0
  // with detail "x" gives "keychain(0): x".
  what_ = name(kind);
  if (kind == Case::keychain) what_ += "(" + std::to_string(status) + ")";
  if (!detail_.isEmpty()) what_ += ": " + detail_.toStdString();
}

StorageError StorageError::keychain(std::int32_t status, QString detail) {
  return StorageError(Case::keychain, status, std::move(detail));
}
StorageError StorageError::unsafeDirectory(QString detail) {
  return StorageError(Case::unsafeDirectory, 0, std::move(detail));
}
StorageError StorageError::alreadyRunning() { return StorageError(Case::alreadyRunning, 0, {}); }
StorageError StorageError::missingKey() { return StorageError(Case::missingKey, 0, {}); }
StorageError StorageError::randomFailure() { return StorageError(Case::randomFailure, 0, {}); }

KeyCause causeOf(const StorageError& error) {
  switch (error.kind()) {
    case StorageError::Case::missingKey:
      return KeyCause::noStoredKey;
    case StorageError::Case::keychain:
      if (error.status() == keystatus::kUnusableItem) return KeyCause::damagedKey;
      if (error.status() == keystatus::kUnavailable) return KeyCause::noKeyring;
      return KeyCause::keyringLocked;
    // The remaining kinds have no cause of their own and share the general one.
    default:
      return KeyCause::keyringLocked;
  }
}

bool waitsForKeyring(const StorageError& error) {
  // Other kinds carry a status of 0 that says nothing about the store, so the kind is checked
  // first.
  if (error.kind() != StorageError::Case::keychain) return false;
  switch (error.status()) {
    case keystatus::kUnavailable:
    case keystatus::kTimedOut:
    case keystatus::kDismissed:
    case keystatus::kExchangeFailed:
      return true;
    default:
      return false;
  }
}

}  // namespace kb::storage
