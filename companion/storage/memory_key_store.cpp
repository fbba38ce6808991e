#include "storage/key_store.h"

namespace kb::storage {

std::optional<SecretBytes> MemoryKeyStore::find(const QString& service, const QString& account) {
  std::lock_guard lock(mutex_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second.copy();
}

KeyStore::AddResult MemoryKeyStore::add(const QString& service, const QString& account, const SecretBytes& value) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = items_.try_emplace({service, account});
  if (!inserted) return AddResult::duplicate;
  it->second = value.copy();
  return AddResult::added;
}

void MemoryKeyStore::put(const QString& service, const QString& account, SecretBytes value) {
  std::lock_guard lock(mutex_);
  items_[{service, account}] = std::move(value);
}

std::size_t MemoryKeyStore::count() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace kb::storage
