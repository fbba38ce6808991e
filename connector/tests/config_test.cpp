// The private state directory: its rules, lock, both forms of config.json and the sealed state.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "base/base64.h"
#include "base/crypto.h"
#include "config/files.h"
#include "config/store.h"
#include "config/temp_names.h"

namespace kb::config {
namespace {

namespace fs = std::filesystem;

// OpenEncrypted takes keys of exactly 32 bytes. Both keys have a valid length, so a failure with
// the second one is about the wrong key, not a malformed one.
const std::string kKey(32, '\x11');
const std::string kOtherKey(32, '\x22');

// Reads in binary, so NUL and high bytes in sealed files survive. A file that cannot be opened
// gives an empty string, not a failure.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const std::string& path, std::string_view content, mode_t mode = 0600) {
  {
    // The inner block closes the stream first, so the content is on file before the mode is
    // changed.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // Sets the mode afterwards because the mode of a newly created file depends on the umask. A
  // failed ASSERT here leaves this helper but not the test that called it.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

mode_t modeOf(const std::string& path) {
  // Uses lstat, so a symbolic link reports its own mode and not that of its target.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted to be compared as lists. Hidden names
  // are included, which is how the tests notice a temporary file left behind.
  std::sort(names.begin(), names.end());
  return names;
}

// Gives each test its own root directory. The state directory inside it is named but not created,
// so a test can let Open or Lock create it, or first make it with the wrong mode, owner or
// content. Whatever must lie outside the state directory, such as link targets, goes directly
// under the root.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kbconfig-XXXXXX").string();
    // Replaces the X characters in place, so afterwards the string holds the real name.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/state";
  }
  void TearDown() override {
    // Give back write permission that a test took away, so the tree can be removed.
    for (const auto& e : fs::recursive_directory_iterator(root_))
      if (e.is_directory() && !e.is_symlink()) ::chmod(e.path().c_str(), 0700);
    ::chmod(root_.c_str(), 0700);
    fs::remove_all(root_);
  }

  std::string configPath() const { return dir_ + "/config.json"; }

  // A config.json sealed with key, holding BridgeOrigin origin.
  std::string sealedContent(const std::string& key, const std::string& origin) {
    // Seals in a directory of its own, so dir_ stays as the test left it and the caller decides
    // where the content goes.
    std::string other = root_ + "/sealer";
    auto s = OpenEncrypted(other, key);
    EXPECT_TRUE(s.ok());
    EXPECT_TRUE((*s)->Update([&](Config& c) { c.BridgeOrigin = origin; }).ok());
    return readAll(other + "/config.json");
  }

  std::string root_;
  std::string dir_;
};

TEST_F(ConfigTest, FreshDirectoryIsEmptyAndWritesNothing) {
  // Two missing parents, to show that they are created as well, and with the same owner-only mode
  // as the last directory.
  dir_ = root_ + "/a/b/state";
  auto s = Open(dir_);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ((*s)->Get(), Config{});
  EXPECT_EQ((*s)->Get().BridgeOrigin, "");
  EXPECT_EQ((*s)->Get().Sequence, 0u);
  EXPECT_EQ((*s)->Path(), configPath());
  EXPECT_FALSE((*s)->Encrypted());
  EXPECT_TRUE(entries(dir_).empty());
  EXPECT_EQ(modeOf(dir_), 0700u);
  EXPECT_EQ(modeOf(root_ + "/a"), 0700u);
}

TEST_F(ConfigTest, DirectoryMustBeRealAndOwnerOnly) {
  // Opening and locking word the same rule differently, so both texts are kept here.
  const std::string open = "config directory must be a real owner-only directory (0700)";
  const std::string lock = "config directory must be real and mode 0700";
  std::string target = root_ + "/target";
  // The link's target obeys the rule itself, so the refusal below can only come from the link.
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  std::string link = root_ + "/link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  std::string wide = root_ + "/wide";
  ASSERT_EQ(::mkdir(wide.c_str(), 0700), 0);
  // Changed in a second step, since the umask could remove the extra bits from mkdir. The modes
  // 0750 and 0701 test the group and the others separately, the latter with a single execute bit.
  ASSERT_EQ(::chmod(wide.c_str(), 0750), 0);
  std::string world = root_ + "/world";
  ASSERT_EQ(::mkdir(world.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(world.c_str(), 0701), 0);

  for (const auto& dir : {link, wide, world}) {
    auto plain = Open(dir);
    ASSERT_FALSE(plain.ok()) << dir;
    EXPECT_EQ(plain.error().message(), open);
    auto sealed = OpenEncrypted(dir, kKey);
    ASSERT_FALSE(sealed.ok()) << dir;
    EXPECT_EQ(sealed.error().message(), open);
    auto l = Lock(dir);
    ASSERT_FALSE(l.ok()) << dir;
    EXPECT_EQ(l.error().message(), lock);
    EXPECT_FALSE(privateDirectory(dir).ok());
  }
  // Looks behind the link: a refused Lock must not have created its file in the target.
  EXPECT_FALSE(fs::exists(target + "/.lock"));
}

TEST_F(ConfigTest, ReadOnlyOwnerDirectoryPassesThePermissionTest) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  // The owner's own bits may be fewer than 0700. What the rule forbids is access for the group and
  // for others.
  ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
  EXPECT_TRUE(privateDirectory(dir_).ok());
  auto s = Open(dir_);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ((*s)->Get(), Config{});
  auto l = Lock(dir_);
  // Without root the lock file cannot be created here; the mode itself is never the complaint.
  if (!l.ok()) {
    EXPECT_EQ(l.error().message(), "cannot open config lock");
  }
}

TEST_F(ConfigTest, PathThatIsAFileIsASystemError) {
  writeFile(root_ + "/file", "x");
  auto s = Open(root_ + "/file");
  ASSERT_FALSE(s.ok());
  // A path of the wrong type keeps its system error instead of the message about the 0700 rule.
  EXPECT_EQ(s.error().sysErrno(), ENOTDIR);
}

TEST_F(ConfigTest, ConfigFileMustBeRegularAndOwnerOnly) {
  const std::string msg = "config must be a regular owner-only file (0600)";
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  // Has mode 0600 and valid content, so in the first case the link is the only thing wrong.
  std::string real = root_ + "/real.json";
  writeFile(real, R"({"bridgeOrigin":"https://a.example"})");

  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"symlink to a 0600 file", [&] { ASSERT_EQ(::symlink(real.c_str(), configPath().c_str()), 0); }},
      {"mode 0644", [&] { writeFile(configPath(), R"({"bridgeOrigin":"x"})", 0644); }},
      {"mode 0604", [&] { writeFile(configPath(), R"({"bridgeOrigin":"x"})", 0604); }},
      {"directory", [&] { ASSERT_EQ(::mkdir(configPath().c_str(), 0700), 0); }},
  };
  for (const auto& c : cases) {
    // Clears whatever the previous case left, be it a file, a link or a directory. For a link it
    // removes the link and leaves the target in place for a later look.
    fs::remove_all(configPath());
    c.make();
    auto s = Open(dir_);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().message(), msg) << c.name;
    EXPECT_EQ(privateFile(configPath()).error().message(), msg) << c.name;
  }
  auto missing = privateFile(dir_ + "/none");
  ASSERT_FALSE(missing.ok());
  // A missing file is reported as ENOENT and not as a broken rule. The two have to stay apart,
  // because opening a directory without a config is normal and gives an empty one.
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);
}

TEST_F(ConfigTest, OpeningTheWrongFormOrWithTheWrongKey) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  const std::string sealed = sealedContent(kKey, "https://sealed.example");
  std::string altered = sealed;
  // The member name with its quotes takes 10 characters, so this lands 20 Base64 characters into
  // the value, which is byte 15. The nonce fills bytes 0 to 11, so the change hits what follows
  // it.
  const std::size_t at = altered.find("\"sealed\":\"") + 30;  // inside the ciphertext
  // Swaps in another letter of the Base64 alphabet, so decoding still works and the failure has to
  // come from authentication.
  altered[at] = altered[at] == 'A' ? 'B' : 'A';
  // Valid Base64 that decodes to 11 bytes, one less than the nonce needs.
  const std::string shortNonce = R"({"version":1,"sealed":")" + Base64Encode(std::string(11, 'n')) + "\"}";

  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> key;
    std::string message;
  } cases[] = {
      {"sealed without key", sealed, std::nullopt, "desktop config requires OS credential store"},
      {"any sealed member without key", R"({"bridgeOrigin":"x","Sealed":null})", std::nullopt,
       "desktop config requires OS credential store"},
      {"plain with key", R"({"bridgeOrigin":"x","sequence":3})", kKey,
       "encrypted config required; use a separate desktop directory"},
      {"version 2", R"({"version":2,"sealed":"AAAA"})", kKey, "encrypted config required; use a separate desktop directory"},
      {"empty sealed", R"({"version":1,"sealed":""})", kKey, "encrypted config required; use a separate desktop directory"},
      {"not JSON with key", "nonsense", kKey, "encrypted config required; use a separate desktop directory"},
      {"sealed not Base64", R"({"version":1,"sealed":"AAA"})", kKey, "invalid encrypted config"},
      {"sealed shorter than a nonce", shortNonce, kKey, "invalid encrypted config"},
      {"wrong key", sealed, kOtherKey, "cannot unlock config"},
      {"altered file", altered, kKey, "cannot unlock config"},
      {"not JSON", "{\"bridgeOrigin\":", std::nullopt, "invalid config JSON"},
      {"not an object", "[1,2]", std::nullopt, "invalid config JSON"},
      {"wrong member type", R"({"sequence":"seven"})", std::nullopt, "invalid config JSON"},
  };
  for (const auto& c : cases) {
    writeFile(configPath(), c.content);
    // The form of the file has to match the way it is opened. A key never turns a plain file into
    // a sealed one, and without a key the mere presence of a sealed member, even null or in other
    // letter case, is refused rather than read as an empty config.
    auto s = c.key ? OpenEncrypted(dir_, *c.key) : Open(dir_);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().message(), c.message) << c.name;
  }

  // The same sealed content opens with its own key, so the wrong-key failure above was not caused
  // by a bad file.
  writeFile(configPath(), sealed);
  auto ok = OpenEncrypted(dir_, kKey);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ((*ok)->Get().BridgeOrigin, "https://sealed.example");
}

TEST_F(ConfigTest, StorageKeyMustBe32Bytes) {
  for (std::size_t n : {0u, 31u, 33u, 64u}) {
    auto s = OpenEncrypted(dir_, std::string(n, 'k'));
    ASSERT_FALSE(s.ok()) << n;
    EXPECT_EQ(s.error().message(), "invalid storage key");
  }
  // The key is checked before the directory is touched, so a bad one leaves nothing behind.
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(ConfigTest, ConfigSizeLimit) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  const std::string json = R"({"bridgeOrigin":"https://big.example"})";
  // Spaces after the object are valid JSON, so the file grows to exactly the limit of 65536 bytes
  // without changing its meaning.
  std::string exact = json + std::string(65536 - json.size(), ' ');
  ASSERT_EQ(exact.size(), 65536u);

  writeFile(configPath(), exact);
  auto s = Open(dir_);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ((*s)->Get().BridgeOrigin, "https://big.example");

  // Also exactly at the limit, but not JSON. The parse error shows that the size was accepted and
  // the content was read.
  writeFile(configPath(), std::string(65536, 'x'));
  auto garbage = Open(dir_);
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().message(), "invalid config JSON");

  writeFile(configPath(), exact + " ");
  // One byte more is refused with the same message in both forms. With the key, the plain content
  // would otherwise have brought the complaint about the missing encryption, so the size is judged
  // first.
  for (auto r : {Open(dir_), OpenEncrypted(dir_, kKey)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "config too large");
  }
}

TEST_F(ConfigTest, PlainFormHoldsOnlyNonEmptyMembers) {
  auto s = Open(dir_);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->Update([](Config& c) { c.BridgeOrigin = "https://kb.example"; }).ok());
  // The sequence is written even when it is 0, while empty strings and false flags are left out.
  // The text ends without a newline, and SealedFormAndRoundTrip compares against these exact
  // bytes.
  EXPECT_EQ(readAll(configPath()), "{\n  \"bridgeOrigin\": \"https://kb.example\",\n  \"sequence\": 0\n}");
  EXPECT_EQ(modeOf(configPath()), 0600u);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"config.json"});
  EXPECT_EQ((*s)->Get().BridgeOrigin, "https://kb.example");
}

// Each value set here differs from its default, so a member lost on the way shows up in the
// comparison. The sequence is the largest 64-bit value, which a double could not hold exactly, and
// the connector ID contains characters that the writer escapes.
Config fullConfig() {
  Config c;
  c.CloudCode = "authorization_invalid";
  c.BridgeOrigin = "https://kb.example";
  c.Host = "10.0.0.2:9330";
  c.ConnectorID = "conn<1>&";
  c.Token = "tok";
  c.CoreID = "core";
  c.RoonToken = "rt";
  c.Sequence = 18446744073709551615u;
  c.RoonDisabled = true;
  c.AppleMusicEnabled = true;
  return c;
}

TEST_F(ConfigTest, PlainRoundTripInTableOrder) {
  auto s = Open(dir_);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->Update([](Config& c) { c = fullConfig(); }).ok());
  EXPECT_EQ(readAll(configPath()),
            "{\n  \"cloudCode\": \"authorization_invalid\",\n  \"bridgeOrigin\": \"https://kb.example\",\n"
            "  \"roonHost\": \"10.0.0.2:9330\",\n  \"connectorId\": \"conn\\u003c1\\u003e\\u0026\",\n"
            "  \"token\": \"tok\",\n  \"coreId\": \"core\",\n  \"roonToken\": \"rt\",\n"
            "  \"sequence\": 18446744073709551615,\n  \"roonDisabled\": true,\n  \"appleMusicEnabled\": true\n}");
  // Read through a second store, so the values come from the file and not from the first store's
  // memory.
  auto again = Open(dir_);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ((*again)->Get(), fullConfig());
}

TEST_F(ConfigTest, SealedFormAndRoundTrip) {
  auto s = OpenEncrypted(dir_, kKey);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE((*s)->Encrypted());
  ASSERT_TRUE((*s)->Update([](Config& c) { c = fullConfig(); }).ok());
  const std::string first = readAll(configPath());
  std::smatch m;
  // Matches the whole text, so nothing may stand around the two members, and version comes first.
  ASSERT_TRUE(std::regex_match(first, m, std::regex(R"re(\{"version":1,"sealed":"([A-Za-z0-9+/]+={0,2})"\})re"))) << first;
  auto raw = Base64DecodeStrict(m[1].str());
  ASSERT_TRUE(raw.ok());

  // The plaintext is exactly the plain form, bound to the desktop config label.
  auto plainStore = Open(root_ + "/plain");
  ASSERT_TRUE((*plainStore)->Update([](Config& c) { c = fullConfig(); }).ok());
  const std::string plain = readAll(root_ + "/plain/config.json");
  // Opened by hand instead of through the store: 12 bytes of nonce, then the ciphertext with its
  // tag. The label is authenticated but not stored in the file, so changing it would make existing
  // files impossible to open.
  auto opened = crypto::OpenGCM(crypto::Key(kKey), raw->substr(0, 12), raw->substr(12), "kestrelbox desktop config v1");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, plain);

  auto again = OpenEncrypted(dir_, kKey);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ((*again)->Get(), fullConfig());

  // A fresh nonce on every write.
  ASSERT_TRUE((*s)->Update([](Config&) {}).ok());
  EXPECT_NE(readAll(configPath()), first);
}

TEST_F(ConfigTest, FailedRenameLeavesEverythingAsItWas) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  writeFile(configPath(), R"({"bridgeOrigin":"https://old.example","sequence":4})");
  auto s = Open(dir_);
  ASSERT_TRUE(s.ok());
  // Taken from memory after opening, since the file itself is about to be replaced.
  const Config before = (*s)->Get();
  // A non-empty directory cannot be replaced by a file.
  fs::remove(configPath());
  ASSERT_EQ(::mkdir(configPath().c_str(), 0700), 0);
  // Makes the directory non-empty and gives the test something to find untouched later.
  writeFile(configPath() + "/keep", "old");

  auto st = (*s)->Update([](Config& c) { c.BridgeOrigin = "https://new.example"; });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().sysErrno(), EISDIR) << st.error().message();
  // The message begins with the failing step, which shows that the new content had been written
  // and the failure came at the very last moment.
  EXPECT_EQ(st.error().message().rfind("rename ", 0), 0u) << st.error().message();
  // The temporary file has been removed although the rename failed.
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"config.json"});
  EXPECT_EQ(readAll(configPath() + "/keep"), "old");
  // The new value must not show in memory either, or the store would disagree with what the next
  // start reads.
  EXPECT_EQ((*s)->Get(), before);
}

TEST_F(ConfigTest, FailedRandomSourceChangesNothing) {
  auto s = OpenEncrypted(dir_, kKey);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->Update([](Config& c) { c.BridgeOrigin = "https://old.example"; }).ok());
  const std::string file = readAll(configPath());
  (*s)->setRandom([](std::span<std::uint8_t>) -> Status { return Error("random source failed"); });

  // Sealing needs a fresh nonce. The update fails when it cannot get one, and neither memory nor
  // the file takes the new value.
  auto st = (*s)->Update([](Config& c) { c.BridgeOrigin = "https://new.example"; });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "random source failed");
  EXPECT_EQ((*s)->Get().BridgeOrigin, "https://old.example");
  EXPECT_EQ(readAll(configPath()), file);

  auto w = (*s)->PrivateState(std::string_view("x"));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "random source failed");
  // The state file was not created, not even empty, and no temporary file is left.
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigTest, UpdatesAreSerialised) {
  auto s = Open(dir_);
  ASSERT_TRUE(s.ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Each update reads and raises the number in one step. If two of them overlapped, one
      // increment would be lost and the total would stay below 4 times 10.
      for (int i = 0; i < 10; ++i) EXPECT_TRUE((*s)->Update([](Config& c) { ++c.Sequence; }).ok());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ((*s)->Get().Sequence, 40u);
  auto again = Open(dir_);
  ASSERT_TRUE(again.ok());
  // The file has to agree with memory, so the writes must also reach the disk in the order of the
  // updates. An older one landing last would leave a smaller number.
  EXPECT_EQ((*again)->Get().Sequence, 40u);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigTest, PrivateStateRoundTrip) {
  auto s = OpenEncrypted(dir_, kKey);
  ASSERT_TRUE(s.ok());
  const std::string file = dir_ + "/scrobbling.enc";

  // No argument means read. Before the first write this succeeds without a value, which differs
  // from a stored empty state.
  auto none = (*s)->PrivateState(std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // An empty view is a write of zero bytes, not a read. Mixing up the two would turn clearing the
  // state into a plain lookup.
  auto w = (*s)->PrivateState(std::string_view());
  ASSERT_TRUE(w.ok()) << w.error().message();
  EXPECT_FALSE(w->has_value());
  // Twelve bytes of nonce and 16 of tag, around no content.
  EXPECT_EQ(fs::file_size(file), 28u);
  EXPECT_EQ(modeOf(file), 0600u);
  auto empty = (*s)->PrivateState(std::nullopt);
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->has_value());
  EXPECT_EQ(**empty, "");

  std::string state = "{\"queue\":[]}";
  // Adds a NUL and a byte that is not valid UTF-8, with an explicit length, to show that the state
  // is handled as raw bytes and not as text.
  state += std::string("\0\xff", 2);
  ASSERT_TRUE((*s)->PrivateState(std::string_view(state)).ok());
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"scrobbling.enc"});

  // Layout: nonce | ciphertext | tag under the derived key and the fixed associated data.
  const std::string raw = readAll(file);
  ASSERT_EQ(raw.size(), 12 + state.size() + 16);
  // The state is sealed with a key derived from the storage key, not with the storage key itself,
  // so the config and the state never share a key and nonce pair. The derivation text is fixed:
  // changing it would make existing state files unreadable.
  auto mac = crypto::HMACSHA256(crypto::Key(kKey), "kestrelbox scrobbling state v1");
  crypto::Key derived(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  auto opened = crypto::OpenGCM(derived, raw.substr(0, 12), raw.substr(12), "scrobbling v1");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, state);

  // Another store on the same directory and key reads it back.
  auto other = OpenEncrypted(dir_, kKey);
  ASSERT_TRUE(other.ok());
  auto read = (*other)->PrivateState(std::nullopt);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->value(), state);
}

TEST_F(ConfigTest, PrivateStateFailures) {
  auto s = OpenEncrypted(dir_, kKey);
  ASSERT_TRUE(s.ok());
  const std::string file = dir_ + "/scrobbling.enc";
  ASSERT_TRUE((*s)->PrivateState(std::string_view("state")).ok());
  const std::string good = readAll(file);

  std::string tampered = good;
  // Byte 14 lies behind the 12-byte nonce, inside the ciphertext. One changed bit is enough to
  // fail the tag.
  tampered[14] ^= 1;
  writeFile(file, tampered);
  auto r = (*s)->PrivateState(std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "cipher: message authentication failed");

  // Opening succeeds with the wrong key because there is no config.json here to check it against.
  // The mistake shows when the state is read.
  auto wrongKey = OpenEncrypted(dir_, kOtherKey);
  ASSERT_TRUE(wrongKey.ok());
  writeFile(file, good);
  r = (*wrongKey)->PrivateState(std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "cipher: message authentication failed");

  // Too short to hold a nonce, so it is refused by length, with another message than a failed
  // authentication.
  writeFile(file, std::string(11, 'n'));
  r = (*s)->PrivateState(std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid state");

  // The content is good and the mode is not. The state file follows the same rule as the config,
  // and the message says config for both.
  writeFile(file, good, 0640);
  r = (*s)->PrivateState(std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "config must be a regular owner-only file (0600)");

  fs::remove(file);
  // A good copy with mode 0600, so the link is again the only reason for the refusal.
  writeFile(root_ + "/elsewhere", good);
  ASSERT_EQ(::symlink((root_ + "/elsewhere").c_str(), file.c_str()), 0);
  r = (*s)->PrivateState(std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "config must be a regular owner-only file (0600)");
  fs::remove(file);

  // 33 MiB + 1 on disk (sparse) is refused before it is read.
  writeFile(file, "");
  fs::resize_file(file, (33u << 20) + 1);
  r = (*s)->PrivateState(std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "state too large");
  fs::remove(file);
}

TEST_F(ConfigTest, PrivateStateWriteLimit) {
  auto s = OpenEncrypted(dir_, kKey);
  ASSERT_TRUE(s.ok());
  // Exactly 32 MiB, the largest state that may be written. Sealed, it takes 28 bytes more, which
  // stays below the 33 MiB that a read accepts, so whatever can be saved can also be loaded.
  std::string big(32u << 20, 's');
  ASSERT_TRUE((*s)->PrivateState(std::string_view(big)).ok());
  auto r = (*s)->PrivateState(std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->value().size(), big.size());

  big.push_back('s');
  auto w = (*s)->PrivateState(std::string_view(big));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "state too large");
  // The file still has the size of the earlier write, so the refused one did not cut it short or
  // replace it.
  EXPECT_EQ(fs::file_size(dir_ + "/scrobbling.enc"), (32u << 20) + 28);
}

TEST_F(ConfigTest, PrivateStateNeedsAKey) {
  auto s = Open(dir_);
  ASSERT_TRUE(s.ok());
  // One read and one write. Both are refused in a plain store, so the state can never end up on
  // disk unencrypted.
  for (auto data : {std::optional<std::string_view>(), std::optional<std::string_view>("x")}) {
    auto r = (*s)->PrivateState(data);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "encrypted storage required");
  }
  EXPECT_TRUE(entries(dir_).empty());
}

TEST_F(ConfigTest, InMemoryStoreNeverWrites) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // Moves into the empty root, so a write to a relative path would appear in the listing below.
  // The path of this store is empty, which makes that the likely place for a stray file.
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  Config initial;
  initial.BridgeOrigin = "https://mem.example";
  auto s = Store::InMemory(initial);
  EXPECT_EQ(s->Path(), "");
  ASSERT_TRUE(s->Update([](Config& c) { c.Sequence = 9; }).ok());
  EXPECT_EQ(s->Get().Sequence, 9u);
  EXPECT_EQ(s->Get().BridgeOrigin, "https://mem.example");
  // Unlike a plain store on disk, this one accepts both calls and returns no value, so code using
  // it needs no special case.
  for (auto data : {std::optional<std::string_view>(), std::optional<std::string_view>("x")}) {
    auto r = s->PrivateState(data);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
  }
  EXPECT_TRUE(entries(root_).empty());
  // Goes back before TearDown removes the directory, so later tests do not run in one that no
  // longer exists.
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST_F(ConfigTest, SyncDirectoryReportsSystemErrors) {
  EXPECT_TRUE(syncDirectory(root_).ok());
  auto st = syncDirectory(root_ + "/missing");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().sysErrno(), ENOENT);
  // The path is part of the message, since the error number alone would not tell which directory
  // was meant.
  EXPECT_NE(st.error().message().find(root_ + "/missing"), std::string::npos);
}

// Calls Lock in a child process; returns its error text, or "" when it got the lock.
std::string lockFromChild(const std::string& dir) {
  // The pipe carries the error text back, because an exit status has no room for it.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(10);  // a lock that waits instead of failing ends the child
    // Asked in a separate process because that is the exclusion the lock promises. The child then
    // leaves through _exit, so it does not run the test program's own cleanup.
    auto l = Lock(dir);
    std::string msg = l.ok() ? "" : l.error().message();
    if (::write(fds[1], msg.data(), msg.size()) < 0) ::_exit(3);
    ::_exit(l.ok() ? 0 : 1);
  }
  ::close(fds[1]);
  std::string msg;
  char buf[256];
  // Reads until the end of the pipe, which comes only because the parent has closed its own
  // writing end above. With that end open, the loop would wait forever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by the alarm leaves no text, which would look like a successful lock. Checking
  // how it ended keeps the two apart.
  if (!WIFEXITED(status)) return "child did not exit";
  return msg;
}

TEST_F(ConfigTest, LockExcludesAnotherProcess) {
  auto held = Lock(dir_);
  ASSERT_TRUE(held.ok()) << held.error().message();
  EXPECT_EQ(modeOf(dir_), 0700u);
  EXPECT_EQ(modeOf(dir_ + "/.lock"), 0600u);

  EXPECT_EQ(lockFromChild(dir_), "another connector command is using this config directory");
  (*held)->release();
  EXPECT_EQ(lockFromChild(dir_), "");
  // The file outlives the lock, so its presence alone does not mean that a command is running.
  EXPECT_TRUE(fs::exists(dir_ + "/.lock"));

  // Dropping the lock object releases it too.
  {
    auto again = Lock(dir_);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(lockFromChild(dir_), "another connector command is using this config directory");
  }
  EXPECT_EQ(lockFromChild(dir_), "");
}

TEST_F(ConfigTest, LockRefusesALinkedLockFile) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  // An ordinary empty file with mode 0600, so that following the link would have worked.
  writeFile(root_ + "/elsewhere", "");
  ASSERT_EQ(::symlink((root_ + "/elsewhere").c_str(), (dir_ + "/.lock").c_str()), 0);
  auto l = Lock(dir_);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(), "cannot open config lock");
}

TEST_F(ConfigTest, TakingTheLockRemovesOnlyStaleTemporaryFilesOfOurOwn) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  // A temporary name is one of two prefixes followed by exactly 16 lower-case hex digits.
  const std::vector<std::string> stale{".config-0123456789abcdef", ".scrobbling-fedcba9876543210"};
  // Each name misses the pattern in one way: 15 or 17 digits, upper case, a letter beyond f, a
  // missing dot, extra text before or after, an unknown prefix, or no digits at all. The two real
  // files are among them.
  const std::vector<std::string> kept{
      ".config-0123456789abcde",   ".config-0123456789abcdef0", ".config-0123456789ABCDEF",
      ".config-0123456789abcdeg",  "config-0123456789abcdef",   "x.config-0123456789abcdef",
      ".other-0123456789abcdef",   ".scrobbling-",              "config.json",
      "scrobbling.enc",            ".config-",                  ".scrobbling-0123456789abcdef.tmp"};
  for (const auto& name : stale) writeFile(dir_ + "/" + name, "partial");
  for (const auto& name : kept) writeFile(dir_ + "/" + name, "keep");
  // Right names on things that are not our regular files.
  ASSERT_EQ(::mkdir((dir_ + "/.config-aaaaaaaaaaaaaaaa").c_str(), 0700), 0);
  writeFile(dir_ + "/.config-aaaaaaaaaaaaaaaa/inside", "keep");
  writeFile(root_ + "/target", "keep");
  ASSERT_EQ(::symlink((root_ + "/target").c_str(), (dir_ + "/.config-bbbbbbbbbbbbbbbb").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/.scrobbling-cccccccccccccccc").c_str(), 0600), 0);
  // Starts from the names that must survive and adds the lock file, which taking the lock creates,
  // and the entries that have a matching name but are not regular files.
  std::vector<std::string> expected = kept;
  expected.insert(expected.end(), {".config-aaaaaaaaaaaaaaaa", ".config-bbbbbbbbbbbbbbbb", ".lock",
                                   ".scrobbling-cccccccccccccccc"});
  if (::geteuid() == 0) {
    // Another user's file with our name stays too.
    writeFile(dir_ + "/.config-dddddddddddddddd", "theirs");
    ASSERT_EQ(::chown((dir_ + "/.config-dddddddddddddddd").c_str(), 65534, 65534), 0);
    expected.push_back(".config-dddddddddddddddd");
  }
  std::sort(expected.begin(), expected.end());

  // The name test looks at the text alone. That the directory, the link and the FIFO stay is
  // decided later, by looking at the entry itself.
  for (const auto& name : stale) EXPECT_TRUE(IsTempName(name)) << name;
  for (const auto& name : kept) EXPECT_FALSE(IsTempName(name)) << name;

  {
    auto held = Lock(dir_);
    ASSERT_TRUE(held.ok()) << held.error().message();
    // Cleaning up is part of taking the lock, so the stale files are already gone at this point.
    EXPECT_EQ(entries(dir_), expected);
    // A command refused the lock must not touch a running one's files.
    writeFile(dir_ + "/.config-1111111111111111", "being written");
    EXPECT_EQ(lockFromChild(dir_), "another connector command is using this config directory");
    EXPECT_TRUE(fs::exists(dir_ + "/.config-1111111111111111"));
  }
  // This child gets the lock and therefore does clean up. The file written above is stale by now,
  // so the listing is back to the expected one.
  EXPECT_EQ(lockFromChild(dir_), "");
  EXPECT_EQ(entries(dir_), expected);
  EXPECT_EQ(readAll(dir_ + "/.config-aaaaaaaaaaaaaaaa/inside"), "keep");
  // Removing or emptying the link's target would show here and not in the listing.
  EXPECT_EQ(readAll(root_ + "/target"), "keep");
}

// A user that is not the one running the tests; only root can hand files to it.
constexpr uid_t kOtherUser = 65534;

TEST_F(ConfigTest, DirectoryAndFilesMustBelongToTheEffectiveUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  const std::string dirOwner = "config directory must be owned by the user running the connector";
  const std::string fileOwner = "config must be owned by the user running the connector";

  // Another user's 0700 directory: that user could plant the settings.
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir_.c_str(), kOtherUser, kOtherUser), 0);
  // The mode is 0700 and passes, so the owner is checked on its own. It comes first in both forms,
  // before any content is looked at.
  for (auto r : {Open(dir_), OpenEncrypted(dir_, kKey)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), dirOwner);
  }
  auto l = Lock(dir_);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(), dirOwner);
  EXPECT_FALSE(fs::exists(dir_ + "/.lock"));
  // Hands the directory back, so the second half tests the owner of the files and nothing else.
  ASSERT_EQ(::chown(dir_.c_str(), ::geteuid(), ::getegid()), 0);

  // Our directory, but files planted by another user.
  auto sealed = OpenEncrypted(dir_, kKey);
  ASSERT_TRUE(sealed.ok());
  ASSERT_TRUE((*sealed)->Update([](Config& c) { c.BridgeOrigin = "https://planted.example"; }).ok());
  ASSERT_TRUE((*sealed)->PrivateState(std::string_view("state")).ok());
  writeFile(dir_ + "/.lock", "");
  for (const char* name : {"config.json", "scrobbling.enc", ".lock"}) {
    ASSERT_EQ(::chown((dir_ + "/" + name).c_str(), kOtherUser, kOtherUser), 0) << name;
  }
  auto reopened = OpenEncrypted(dir_, kKey);
  ASSERT_FALSE(reopened.ok());
  EXPECT_EQ(reopened.error().message(), fileOwner);
  auto state = (*sealed)->PrivateState(std::nullopt);
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().message(), fileOwner);
  auto planted = Lock(dir_);
  ASSERT_FALSE(planted.ok());
  // The lock file's owner has no message of its own. It ends in the same general one as a linked
  // lock file.
  EXPECT_EQ(planted.error().message(), "cannot open config lock");
}

TEST_F(ConfigTest, BoundedReadChecksWhatItOpened) {
  // The look before the open can be raced: whatever is swapped in must be refused by the read itself.
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  const std::string msg = "config must be a regular owner-only file (0600)";
  const std::string path = dir_ + "/config.json";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string message;
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, msg},
      {"mode 0644", [&] { writeFile(path, "{}", 0644); }, msg},
      {"directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }, msg},
      {"another user's file",
       [&] {
         // Without root the owner cannot be changed. The expected message is then empty, and the
         // loop skips the case before calling this.
         writeFile(path, "{}");
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
         }
       },
       ::geteuid() == 0 ? "config must be owned by the user running the connector" : ""},
  };
  for (const auto& c : cases) {
    if (c.message.empty()) continue;  // needs root
    fs::remove_all(path);
    c.make();
    // Runs on another thread because a blocking open of a FIFO waits for a writer. Called
    // directly, such a read would hang the whole test program instead of failing one case.
    auto read = std::async(std::launch::async, [&] { return readBounded(path, 65536, "config too large"); });
    // A refusal takes no time worth measuring, so five seconds without a result means that the
    // read is waiting on the FIFO.
    if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Stuck opening a FIFO: feed it, as the one who swapped it in would, so the test ends.
      int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      ASSERT_GE(w, 0) << c.name;
      // Two bytes are enough to let the waiting read finish, so that get() below returns.
      ASSERT_EQ(::write(w, "{}", 2), 2);
      ::close(w);
      ADD_FAILURE() << c.name << ": the read waited on a FIFO";
    }
    auto r = read.get();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

TEST_F(ConfigTest, UpdateRefusesAConfigThatCouldNotBeOpenedAgain) {
  // A peer can hand out huge credentials; storing them must not lock the user out of the directory.
  struct Case {
    const char* name;
    bool sealed;
    std::size_t token;
  } cases[] = {
      {"plain, 70 KB token", false, 70000},
      {"sealed, 50 KB token (sealing adds a third)", true, 50000},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    auto s = c.sealed ? OpenEncrypted(dir_, kKey) : Open(dir_);
    ASSERT_TRUE(s.ok());
    // Saves a small config first, so there is something to lose if the refused update went
    // through.
    ASSERT_TRUE((*s)->Update([](Config& cfg) { cfg.BridgeOrigin = "https://kept.example"; }).ok());
    const std::string before = readAll(configPath());

    auto st = (*s)->Update([&](Config& cfg) { cfg.RoonToken = std::string(c.token, 't'); });
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message(), "config too large to save") << c.name;
    EXPECT_EQ(readAll(configPath()), before) << c.name;
    // Memory keeps the old value too. Otherwise the next small update would try to save the huge
    // token again and fail as well.
    EXPECT_EQ((*s)->Get().RoonToken, "") << c.name;
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"config.json"}) << c.name;
    // The real purpose of the limit: after the refusal the directory still opens, in the same form
    // and with the earlier content.
    auto again = c.sealed ? OpenEncrypted(dir_, kKey) : Open(dir_);
    ASSERT_TRUE(again.ok()) << c.name << ": " << again.error().message();
    EXPECT_EQ((*again)->Get().BridgeOrigin, "https://kept.example");
  }
}

}  // namespace
}  // namespace kb::config
