/*
 * Holds the items in a map under a mutex and hands out copies, never the stored bytes themselves.
 * The callbacks run before find and add return but after the lock is released, so they may call
 * the store again without deadlock.
 */
#include "storage/key_store.h"

namespace kb::storage {

void MemoryKeyStore::find(const QString& service, const QString& account,
                          KeyCallback<std::vector<SecretBytes>> done) {
  std::vector<SecretBytes> values;
  if (std::optional<SecretBytes> value = get(service, account)) values.push_back(std::move(*value));
  done(std::move(values));
}

void MemoryKeyStore::add(const QString& service, const QString& account, const SecretBytes& value,
                         KeyCallback<AddResult> done) {
  AddResult result = AddResult::duplicate;
  {
    std::lock_guard lock(mutex_);
    // An existing item is left untouched: a second add for the same pair reports duplicate and
    // keeps the first value.
    auto [it, inserted] = items_.try_emplace({service, account});
    if (inserted) {
      it->second = value.copy();
      result = AddResult::added;
    }
  }
  done(result);
}

std::optional<SecretBytes> MemoryKeyStore::get(const QString& service, const QString& account) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second.copy();
}

void MemoryKeyStore::put(const QString& service, const QString& account, SecretBytes value) {
  std::lock_guard lock(mutex_);
  // The move assignment wipes a value that is being replaced.
  items_[{service, account}] = std::move(value);
}

std::size_t MemoryKeyStore::count() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace kb::storage
