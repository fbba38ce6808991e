// StorageError: failures of the private directory, the lock and the secret store.
#pragma once

#include <QString>
#include <cstdint>
#include <exception>
#include <string>

namespace kb::storage {

// Failures of the private directory, the instance lock and the storage key.
class StorageError : public std::exception {
 public:
  enum class Case { keychain, unsafeDirectory, alreadyRunning, missingKey, randomFailure };

  // Status of the secret store for `keychain`: 0 for an item that is there but unusable, the store's error
  // code otherwise (see key_store.h).
  static StorageError keychain(std::int32_t status, QString detail = {});
  static StorageError unsafeDirectory(QString detail = {});
  static StorageError alreadyRunning();
  static StorageError missingKey();
  static StorageError randomFailure();

  Case kind() const noexcept { return case_; }
  std::int32_t status() const noexcept { return status_; }
  // What went wrong, for logs; never shown to the user and never holds key material.
  const QString& detail() const noexcept { return detail_; }
  const char* what() const noexcept override { return what_.c_str(); }
  // The secret store's collection that holds (or is to hold) the key and stayed locked, when known.
  const QString& collection() const noexcept { return collection_; }
  StorageError& inCollection(QString collection) {
    collection_ = std::move(collection);
    return *this;
  }

 private:
  StorageError(Case kind, std::int32_t status, QString detail);

  Case case_;
  std::int32_t status_;
  QString detail_;
  std::string what_;
  QString collection_;
};

}  // namespace kb::storage
