// Runs in a private session (session.sh) without an unlocked keyring.
#include <gtest/gtest.h>

#include <cstdio>

#include "storage/key_store.h"
#include "storage/storage_error.h"
#include "storage/storage_key.h"
#include "fakes/key_fetch.h"
#include "temp_dir.h"

namespace kb::storage {
namespace {

StorageError failureOf(std::chrono::milliseconds timeout) {
  SecretServiceKeyStore store(timeout, timeout);
  try {
    companion::testing::loadKey(store, true);
  } catch (const StorageError& error) {
    return error;
  }
  ADD_FAILURE() << "a key was produced without a usable secret store";
  return StorageError::missingKey();
}

TEST(SecretServiceAbsent, NoBusGivesAClearErrorWithoutWaiting) {
  companion::testing::TempDir dir;
  // A bus address that leads nowhere: the failure is the connection's, not a time-out.
  qputenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.file("no-bus")).toLocal8Bit());
  const StorageError error = failureOf(std::chrono::seconds(30));
  EXPECT_EQ(error.kind(), StorageError::Case::keychain);
  EXPECT_NE(error.status(), keystatus::kTimedOut) << error.what();
  EXPECT_FALSE(error.detail().isEmpty());
}

TEST(SecretServiceAbsent, BusWithoutSecretServiceGivesAClearError) {
  // The session bus may start a keyring daemon on demand; without an unlocked collection it can only prompt,
  // and nobody answers a prompt here. Either way the call ends with a keychain error, never a hang.
  const StorageError error = failureOf(std::chrono::seconds(2));
  EXPECT_EQ(error.kind(), StorageError::Case::keychain) << error.what();
  std::printf("secret store without an unlocked keyring: %s\n", error.what());
}

}  // namespace
}  // namespace kb::storage
