#pragma once

// Storage-key fetches run to their end for tests: the key is returned or its StorageError thrown.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "storage/key_store.h"
#include "storage/storage_error.h"
#include "storage/storage_key.h"
#include "fakes/wait_for.h"

namespace kb::companion::testing {

using namespace kb::storage;

// Turns the event loop until the fetch has answered (the memory store answers before this returns).
inline QStringList fetchKeys(const std::function<void(KeyCallback<QStringList>)>& start,
                             std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto result = std::make_shared<std::optional<KeyResult<QStringList>>>();
  start([result](KeyResult<QStringList> keys) { result->emplace(std::move(keys)); });
  waitFor([&] { return result->has_value(); }, limit);
  if (!*result) throw std::runtime_error("the key store never answered");
  if (!(*result)->ok()) throw(*result)->error();
  return std::move((*result)->value());
}

// All keys a load gives, the one to use first.
inline QStringList loadKeys(KeyStore& store, bool allowCreation,
                            const StorageKey::RandomSource& random = StorageKey::systemRandom) {
  return fetchKeys([&](KeyCallback<QStringList> done) { StorageKey::loadOrCreate(store, allowCreation, done, random); });
}

inline QString loadKey(KeyStore& store, bool allowCreation,
                       const StorageKey::RandomSource& random = StorageKey::systemRandom) {
  return loadKeys(store, allowCreation, random).value(0);
}

inline QString loadKeyForDirectory(KeyStore& store, const QString& directory) {
  return fetchKeys([&](KeyCallback<QStringList> done) { StorageKey::loadForDirectory(store, directory, done); })
      .value(0);
}

// The StorageError a load ends with; none when it gave a key.
inline std::optional<StorageError> failureOf(KeyStore& store, bool allowCreation) {
  try {
    loadKey(store, allowCreation);
  } catch (const StorageError& error) {
    return error;
  }
  return std::nullopt;
}

}  // namespace kb::companion::testing
