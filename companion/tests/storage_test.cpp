/*
 * Exercises the private directory, the single-instance lock and the storage key, using real files,
 * a forked process and an in-memory key store. The refusal tests mostly run the call through a
 * helper that turns a StorageError into its kind, then look at the path or the store again to see
 * that the refusal changed nothing. The directory tests redirect XDG_CONFIG_HOME for the whole
 * process and put it back afterwards, so they must not run alongside other threads that read the
 * environment. The key tests plant or read items directly in the store to check what loading did
 * with them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QRegularExpression>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>

#include "storage/instance_lock.h"
#include "storage/key_store.h"
#include "storage/private_storage.h"
#include "storage/storage_error.h"
#include "storage/storage_key.h"
#include "fakes/key_fetch.h"
#include "temp_dir.h"

namespace kb::storage {
namespace {

using companion::testing::loadKey;
using companion::testing::loadKeyForDirectory;
using companion::testing::TempDir;

mode_t modeOf(const QString& path) {
  // lstat does not follow links, so a symlink shows up as S_IFLNK instead of as its target. The
  // struct starts zeroed, so a missing path records a failure and yields 0.
  struct stat info {};
  EXPECT_EQ(lstat(path.toLocal8Bit().constData(), &info), 0) << path.toStdString();
  return info.st_mode;
}

// Returns nullopt when the call succeeds, so comparing the result with an expected kind also fails
// if nothing was thrown. Other exception types pass through to the test framework.
template <typename F>
std::optional<StorageError::Case> storageFailure(F&& f) {
  try {
    f();
  } catch (const StorageError& error) {
    return error.kind();
  }
  return std::nullopt;
}

// Points XDG_CONFIG_HOME into a temporary directory for one test.
class PrivateStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = qgetenv("XDG_CONFIG_HOME");
    // qgetenv gives an empty array both for an unset variable and for an empty one; this flag
    // keeps the two apart so that TearDown can restore either.
    hadValue_ = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    base_ = root_.file("config");
    qputenv("XDG_CONFIG_HOME", base_.toLocal8Bit());
  }
  void TearDown() override {
    if (hadValue_) {
      qputenv("XDG_CONFIG_HOME", saved_);
    } else {
      qunsetenv("XDG_CONFIG_HOME");
    }
  }
  QString privatePath() const { return base_ + QStringLiteral("/KestrelBoxCompanion"); }

  TempDir root_;
  QString base_;
  QByteArray saved_;
  bool hadValue_ = false;
};

TEST_F(PrivateStorageTest, FirstStartCreatesA0700DirectoryAndTheSecondReusesIt) {
  const QString first = PrivateStorage::directory();
  EXPECT_EQ(first, privatePath());
  EXPECT_TRUE(S_ISDIR(modeOf(first)));
  // The mask 07777 keeps the setuid, setgid and sticky bits besides the permissions, so none of
  // them may be set either.
  EXPECT_EQ(modeOf(first) & 07777, 0700u);

  // The file would vanish if the second call recreated the directory instead of reusing it.
  QFile marker(first + QStringLiteral("/config.json"));
  ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
  marker.close();
  EXPECT_EQ(PrivateStorage::directory(), first);
  EXPECT_TRUE(QFile::exists(marker.fileName()));
}

TEST_F(PrivateStorageTest, RelativeConfigHomeIsIgnored) {
  qputenv("XDG_CONFIG_HOME", "relative/config");
  const QByteArray home = qgetenv("HOME");
  // The fixture restores only XDG_CONFIG_HOME, so HOME is put back by hand below. The check in
  // between is an EXPECT, which lets the test reach that line even when it fails.
  qputenv("HOME", root_.path().toLocal8Bit());
  EXPECT_EQ(PrivateStorage::configBase(), root_.path() + QStringLiteral("/.config"));
  qputenv("HOME", home);
}

TEST_F(PrivateStorageTest, UnsafeDirectoryIsRefusedAndLeftAsItIs) {
  struct Case {
    const char* name;
    std::function<void(const QString& path)> make;
    mode_t expectedMode;  // the path's mode afterwards, file type included: nothing was repaired
  };
  const QString target = root_.file("elsewhere");
  const Case cases[] = {
      {"0755",
       [](const QString& p) {
         mkdir(p.toLocal8Bit().constData(), 0755);
         // mkdir's mode is cut down by the umask: under 077, 0755 would become an acceptable 0700.
         // chmod sets the exact bits.
         chmod(p.toLocal8Bit().constData(), 0755);
       },
       S_IFDIR | 0755},
      {"0770",
       [](const QString& p) {
         mkdir(p.toLocal8Bit().constData(), 0700);
         chmod(p.toLocal8Bit().constData(), 0770);
       },
       S_IFDIR | 0770},
      {"sticky 0700",
       [](const QString& p) {
         mkdir(p.toLocal8Bit().constData(), 0700);
         chmod(p.toLocal8Bit().constData(), 01700);
       },
       S_IFDIR | 01700},
      {"symlink to a 0700 directory",
       [&target](const QString& p) {
         // The target would be acceptable by itself, so the refusal must come from the path being
         // a link. Linux reports 0777 as the mode of a symlink.
         mkdir(target.toLocal8Bit().constData(), 0700);
         ASSERT_EQ(symlink(target.toLocal8Bit().constData(), p.toLocal8Bit().constData()), 0);
       },
       S_IFLNK | 0777},
      {"regular file",
       [](const QString& p) {
         QFile file(p);
         ASSERT_TRUE(file.open(QIODevice::WriteOnly));
         // The permission bits are those of a good directory; only the file type is wrong.
         file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
       },
       S_IFREG | 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(base_.toStdString());
    // The target lies outside the base directory, and remove_all deletes a symlink without
    // following it, so it needs its own removal before the next case.
    std::filesystem::remove_all(target.toStdString());
    ASSERT_EQ(mkdir(base_.toLocal8Bit().constData(), 0700), 0);
    c.make(privatePath());
    EXPECT_EQ(storageFailure([] { PrivateStorage::directory(); }), StorageError::Case::unsafeDirectory);
    EXPECT_EQ(modeOf(privatePath()), c.expectedMode);
  }
}

class InstanceLockTest : public ::testing::Test {
 protected:
  QString lockPath() const { return dir_.file("app.lock"); }
  TempDir dir_;
};

TEST_F(InstanceLockTest, LockIsExclusiveUntilReleased) {
  {
    InstanceLock lock(dir_.path());
    EXPECT_GE(lock.descriptor(), 0);
    EXPECT_EQ(modeOf(lockPath()), mode_t(S_IFREG | 0600));
    // The second lock is taken in the same process. Classic fcntl record locks belong to the
    // process and would not conflict here by themselves.
    EXPECT_EQ(storageFailure([&] { InstanceLock second(dir_.path()); }), StorageError::Case::alreadyRunning);
    // The descriptor is not inherited by programs the companion starts.
    EXPECT_TRUE(fcntl(lock.descriptor(), F_GETFD) & FD_CLOEXEC);
  }
  InstanceLock again(dir_.path());
  EXPECT_GE(again.descriptor(), 0);
}

TEST_F(InstanceLockTest, LockHeldByAnotherProcessGivesAlreadyRunning) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    InstanceLock lock(dir_.path());
    char byte = 1;
    (void)!write(ready[1], &byte, 1);
    pause();
    _exit(0);
  }
  char byte = 0;
  // Blocks until the child has written its byte, which it does only after taking the lock; without
  // this the parent could get there first.
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  EXPECT_EQ(storageFailure([&] { InstanceLock lock(dir_.path()); }), StorageError::Case::alreadyRunning);
  // SIGKILL runs no destructors, so the release has to come from the system. Waiting for the child
  // makes sure that it has ended before the lock is tried again.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // The system released the dead process's lock.
  EXPECT_NO_THROW(InstanceLock lock(dir_.path()));
  close(ready[0]);
  close(ready[1]);
}

TEST_F(InstanceLockTest, UnsafeLockFileIsRefusedAndLeftAsItIs) {
  struct Case {
    const char* name;
    std::function<void()> make;
    mode_t expectedMode;
  };
  const QString target = dir_.file("target");
  const QByteArray path = lockPath().toLocal8Bit();
  const Case cases[] = {
      {"0644",
       [&] {
         close(open(path.constData(), O_CREAT | O_WRONLY, 0644));
         chmod(path.constData(), 0644);
       },
       S_IFREG | 0644},
      {"symlink to a 0600 file",
       [&] {
         // The target has the mode a good lock file has, so the link itself must be the reason for
         // refusal.
         close(open(target.toLocal8Bit().constData(), O_CREAT | O_WRONLY, 0600));
         ASSERT_EQ(symlink(target.toLocal8Bit().constData(), path.constData()), 0);
       },
       S_IFLNK | 0777},
      {"dangling symlink",
       [&] { ASSERT_EQ(symlink(dir_.file("missing").toLocal8Bit().constData(), path.constData()), 0); },
       S_IFLNK | 0777},
      {"directory", [&] { mkdir(path.constData(), 0700); }, S_IFDIR | 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path.toStdString());
    std::filesystem::remove_all(target.toStdString());
    c.make();
    EXPECT_EQ(storageFailure([&] { InstanceLock lock(dir_.path()); }), StorageError::Case::unsafeDirectory);
    EXPECT_EQ(modeOf(lockPath()), c.expectedMode);
    // Opening the dangling link with O_CREAT and following it would create this file.
    EXPECT_FALSE(QFile::exists(dir_.file("missing")));
  }
}

TEST_F(InstanceLockTest, MissingDirectoryIsUnsafe) {
  EXPECT_EQ(storageFailure([&] { InstanceLock lock(dir_.file("absent")); }), StorageError::Case::unsafeDirectory);
}

// StorageKey over the in-memory store.

const QString kService = QString::fromLatin1(StorageKey::kService);
const QString kAccount = QString::fromLatin1(StorageKey::kAccount);

TEST(StorageKeyTest, CreatesOnceThenReuses) {
  MemoryKeyStore store;
  const QString first = loadKey(store, true);
  EXPECT_EQ(first.size(), 64);
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{64}$").match(first).hasMatch()) << first.toStdString();
  auto stored = store.get(kService, kAccount);
  ASSERT_TRUE(stored);
  EXPECT_EQ(StorageKey::textForm(*stored), first);
  EXPECT_EQ(loadKey(store, true), first);
  // With a key already stored, the creation flag makes no difference to the result.
  EXPECT_EQ(loadKey(store, false), first);
  EXPECT_EQ(store.count(), 1u);
}

TEST(StorageKeyTest, MissingKeyWithoutCreationAddsNothing) {
  MemoryKeyStore store;
  EXPECT_EQ(storageFailure([&] { loadKey(store, false); }), StorageError::Case::missingKey);
  EXPECT_EQ(store.count(), 0u);
}

TEST(StorageKeyTest, WrongSizedItemIsNeverReplaced) {
  for (std::size_t size : {0u, 16u, 31u, 33u}) {
    // Both settings must fail alike: permission to create a key covers a missing item, not one of
    // the wrong size.
    for (bool allowCreation : {false, true}) {
      MemoryKeyStore store;
      store.put(kService, kAccount, SecretBytes(size));
      // Written out instead of using storageFailure because the status is checked as well as the
      // kind.
      try {
        loadKey(store, allowCreation);
        ADD_FAILURE() << size << "-byte item accepted";
      } catch (const StorageError& error) {
        EXPECT_EQ(error.kind(), StorageError::Case::keychain);
        EXPECT_EQ(error.status(), 0);
      }
      EXPECT_EQ(store.get(kService, kAccount)->size(), size);
    }
  }
}

TEST(StorageKeyTest, RandomFailureStoresNothing) {
  MemoryKeyStore store;
  auto failing = [](std::uint8_t*, std::size_t) { return false; };
  EXPECT_EQ(storageFailure([&] { loadKey(store, true, failing); }), StorageError::Case::randomFailure);
  EXPECT_EQ(store.count(), 0u);
}

// Another process adds its key between our look-up and our add.
class RacingStore : public MemoryKeyStore {
 public:
  void find(const QString& service, const QString& account, KeyCallback<std::vector<SecretBytes>> done) override {
    // Only the first look-up is staged: it stores the other process's key, then still answers with
    // an empty list, so the caller goes on to add its own key. Later look-ups see the real
    // contents.
    if (finds_++ == 0) {
      ASSERT_FALSE(get(service, account));
      SecretBytes theirs(StorageKey::kSize);
      theirs.data()[0] = 0xab;
      put(service, account, std::move(theirs));
      return done(std::vector<SecretBytes>());
    }
    MemoryKeyStore::find(service, account, std::move(done));
  }
  int finds_ = 0;
};

TEST(StorageKeyTest, KeyCreatedMeanwhileByAnotherProcessIsUsed) {
  RacingStore store;
  const QString key = loadKey(store, true);
  // The planted key is 0xab followed by 31 zero bytes, hence "ab" and 62 zeros. Getting it back
  // shows that the caller gave up its own key for the stored one.
  EXPECT_EQ(key, QStringLiteral("ab") + QString(62, u'0'));
  EXPECT_EQ(store.count(), 1u);
}

TEST(StorageKeyTest, DirectoryWithSealedSettingsNeverGetsANewKey) {
  TempDir dir;
  MemoryKeyStore store;
  QFile config(dir.file("config.json"));
  // An empty file is enough: its presence alone blocks a new key, and once it is removed below the
  // same call creates one.
  ASSERT_TRUE(config.open(QIODevice::WriteOnly));
  config.close();
  EXPECT_EQ(storageFailure([&] { loadKeyForDirectory(store, dir.path()); }), StorageError::Case::missingKey);
  EXPECT_EQ(store.count(), 0u);
  ASSERT_TRUE(QFile::remove(config.fileName()));
  EXPECT_EQ(loadKeyForDirectory(store, dir.path()).size(), 64);
  EXPECT_EQ(store.count(), 1u);
}

TEST(StorageKeyTest, TextFormKeepsLeadingZeros) {
  SecretBytes key(StorageKey::kSize);
  const std::uint8_t head[] = {0x00, 0x01, 0x0f, 0x10, 0xa5, 0xff};
  std::copy(std::begin(head), std::end(head), key.data());
  const QString text = StorageKey::textForm(key);
  // Each byte takes two digits, so 0x01 becomes "01" and not "1". The six head bytes give 12
  // digits and the other 26 zero bytes give 52.
  EXPECT_EQ(text, QStringLiteral("00010f10a5ff") + QString(52, u'0'));
}

TEST(SecretBytesTest, ClearWipesAndMoveEmptiesTheSource) {
  SecretBytes key(4);
  key.data()[0] = 7;
  SecretBytes moved(std::move(key));
  // Reading the moved-from object is intended: the move must leave it empty, so that only one
  // object holds the key.
  EXPECT_EQ(key.size(), 0u);
  EXPECT_EQ(moved.size(), 4u);
  EXPECT_EQ(moved.data()[0], 7);
  moved.clear();
  EXPECT_EQ(moved.size(), 0u);
}

}  // namespace
}  // namespace kb::storage
