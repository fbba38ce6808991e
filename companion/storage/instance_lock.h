// InstanceLock: the app.lock that keeps a second companion out of the private directory.
#pragma once

#include <QString>

namespace kb::storage {

// One companion per user: an exclusive advisory lock on app.lock in the private directory, held for the life of
// the object. The system releases it when the process dies.
class InstanceLock {
 public:
  static constexpr const char* kFileName = "app.lock";

  // Throws StorageError: unsafeDirectory when app.lock cannot be opened or is not a regular 0600 file of ours
  // (a symbolic link is never followed), alreadyRunning when another companion holds the lock. Never waits.
  explicit InstanceLock(const QString& directory);
  ~InstanceLock();

  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  int descriptor() const { return descriptor_; }

 private:
  int descriptor_ = -1;
};

}  // namespace kb::storage
