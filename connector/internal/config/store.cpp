/*
 * Holds a Config in memory and mirrors it to config.json, as plain indented JSON or, when a key is
 * given, as a sealed JSON envelope. Opening checks the directory and file, reads with a bound,
 * unseals if keyed and decodes; Update runs that path backwards and replaces the file before it
 * touches memory. PrivateState keeps a separate encrypted blob beside the config. One mutex covers
 * config, state file and random source, and an empty path means nothing reaches disk.
 */
#include "config/store.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "base/base64.h"
#include "config/files.h"
#include "config/temp_names.h"

namespace kb::config {

namespace {

// Fixed labels; changing any of them makes existing files unreadable.
constexpr std::string_view kConfigLabel = "kestrelbox desktop config v1";
constexpr std::string_view kStateKeyLabel = "kestrelbox scrobbling state v1";
constexpr std::string_view kStateAAD = "scrobbling v1";
// A slip that changes a label's length stops the build; an edit of equal length still gets
// through.
static_assert(kConfigLabel.size() == 28);
static_assert(kStateKeyLabel.size() == 30);
static_assert(kStateAAD.size() == 13);

// Bounds the bytes on disk in both directions. Base64 turns 3 bytes into 4, so a sealed config has
// room for less than 49152 bytes of JSON.
constexpr std::size_t kMaxConfig = 65536;
constexpr std::size_t kMaxStateWrite = 32u << 20;
// 1 MiB above the write limit, leaving room for the nonce and what sealing adds, so a state of the
// largest accepted size can be read back.
constexpr std::size_t kMaxStateFile = 33u << 20;

// The sealed form of config.json.
struct Envelope {
  // Starts at 0, which unseal refuses; only version 1 is accepted.
  std::int64_t version = 0;
  std::string sealed;
};

template <class V>
void describe(V& v, Envelope& e) {
  v("version", e.version);
  v("sealed", e.sealed);
}

Result<std::string> randomBytes(const RandomSource& random, std::size_t n) {
  std::string out(n, '\0');
  if (auto st = random({reinterpret_cast<std::uint8_t*>(out.data()), n}); !st) return st.error();
  return out;
}

// Each call draws a new nonce, since GCM loses its protection when one repeats under the same key.
// The nonce goes in front of the ciphertext, where unseal splits it off again.
Result<std::string> seal(const crypto::Key& key, std::string_view plain, const RandomSource& random) {
  auto nonce = randomBytes(random, crypto::kNonceSize);
  if (!nonce) return nonce.error();
  auto sealed = crypto::SealGCM(key, *nonce, plain, kConfigLabel);
  if (!sealed) return sealed.error();
  Envelope env{1, Base64Encode(*nonce + *sealed)};
  return json::Encode(env);
}

// Turns the sealed form back into the plain form.
Result<std::string> unseal(const crypto::Key& key, std::string_view content) {
  Envelope env;
  // A plain config fails here too, so opening with a key never falls back to unencrypted content.
  if (!json::Decode(content, env) || env.version != 1 || env.sealed.empty())
    return Error("encrypted config required; use a separate desktop directory");
  auto raw = Base64DecodeStrict(env.sealed);
  // The length check must come first: substr throws when its start lies past the end.
  if (!raw || raw->size() < crypto::kNonceSize) return Error("invalid encrypted config");
  auto nonce = std::string_view(*raw).substr(0, crypto::kNonceSize);
  auto plain = crypto::OpenGCM(key, nonce, std::string_view(*raw).substr(crypto::kNonceSize), kConfigLabel);
  if (!plain) return Error("cannot unlock config");
  return plain;
}

// Looks only for the presence of "sealed", so an envelope with a bad version or value still gets
// the credential store message instead of being decoded as a Config.
bool isEnvelope(std::string_view content) {
  auto v = json::Parse(content);
  return v && v->isObject() && v->find("sealed") != nullptr;
}

Result<std::shared_ptr<Store>> openStore(const std::string& dir, std::optional<crypto::Key> key) {
  if (auto st = privateDirectory(dir); !st) return st.error();
  std::string path = dir + "/config.json";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing file is a normal first start: the store begins with a default Config, and nothing
    // is written until the first Update.
    if (errno == ENOENT) return std::make_shared<Store>(std::move(path), Config{}, std::move(key));
    return Error::Sys(errno, "lstat", path);
  }
  if (auto ok = privateFile(path); !ok) return ok.error();
  auto content = readBounded(path, kMaxConfig, "config too large");
  if (!content) return content.error();

  if (key) {
    auto plain = unseal(*key, *content);
    if (!plain) return plain.error();
    // The plain form holds the tokens.
    crypto::Wipe(*content);
    *content = std::move(*plain);
  } else if (isEnvelope(*content)) {
    return Error("desktop config requires OS credential store");
  }
  Config cfg;
  auto decoded = json::Decode(*content, cfg);
  // Wiped before the result is checked, so the failure path clears the text as well.
  crypto::Wipe(*content);
  if (!decoded) return Error("invalid config JSON");
  return std::make_shared<Store>(std::move(path), std::move(cfg), std::move(key));
}

}  // namespace

Store::Store(std::string path, Config data, std::optional<crypto::Key> key)
    : path_(std::move(path)), data_(std::move(data)), key_(std::move(key)) {}

std::shared_ptr<Store> Store::InMemory(Config initial) {
  return std::make_shared<Store>(std::string(), std::move(initial), std::nullopt);
}

void Store::setRandom(RandomSource random) {
  std::lock_guard lock(mu_);
  random_ = std::move(random);
}

Config Store::Get() const {
  std::lock_guard lock(mu_);
  return data_;
}

// The change is applied to a copy, so an error up to and including the file replacement leaves
// data_ as it was. The callback runs with mu_ held and must not call back into this store.
Status Store::Update(const std::function<void(Config&)>& change) {
  std::lock_guard lock(mu_);
  Config next = data_;
  change(next);
  if (path_.empty()) {
    data_ = std::move(next);
    return {};
  }
  auto plain = json::EncodeIndented(next);
  if (!plain) return plain.error();
  Result<std::string> bytes = *plain;
  if (key_) bytes = seal(*key_, *plain, random_);
  crypto::Wipe(*plain);
  if (!bytes) return bytes.error();
  // A file that open would refuse locks the user out of the directory: keep the old one.
  if (bytes->size() > kMaxConfig) {
    crypto::Wipe(*bytes);
    return Error("config too large to save");
  }
  auto written = replaceFile(path_, kConfigTempPrefix, *bytes, random_);
  crypto::Wipe(*bytes);
  if (!written) return written;
  // The rename has already happened, so memory follows the file even if the directory sync below
  // fails; the caller then gets an error although the new config is in effect.
  data_ = std::move(next);
  return syncDirectory(dirOf(path_));
}

// With data it writes, even if the view is empty, and returns nullopt; without data it reads, and
// nullopt means no state is stored.
Result<std::optional<std::string>> Store::PrivateState(const std::optional<std::string_view>& data) {
  std::lock_guard lock(mu_);
  if (path_.empty()) return std::optional<std::string>();
  if (!key_) return Error("encrypted storage required");

  // The state key is an HMAC of a fixed label under the storage key, so the two files never share
  // a key, yet a different storage key makes both unreadable.
  auto mac = crypto::HMACSHA256(*key_, kStateKeyLabel);
  crypto::Key stateKey(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  crypto::Wipe(mac.data(), mac.size());
  const std::string file = dirOf(path_) + "/scrobbling.enc";

  if (data) {
    if (data->size() > kMaxStateWrite) return Error("state too large");
    auto nonce = randomBytes(random_, crypto::kNonceSize);
    if (!nonce) return nonce.error();
    auto sealed = crypto::SealGCM(stateKey, *nonce, *data, kStateAAD);
    if (!sealed) return sealed.error();
    auto written = replaceFile(file, kStateTempPrefix, *nonce + *sealed, random_);
    if (!written) return written.error();
    if (auto st = syncDirectory(dirOf(file)); !st) return st.error();
    return std::optional<std::string>();
  }

  struct stat st {};
  if (auto ok = lstatPrivateFile(file, st); !ok) {
    if (ok.error().sysErrno() == ENOENT) return std::optional<std::string>();
    return ok.error();
  }
  // Refuses a large file before reading it; readBounded applies the limit again because the file
  // may grow in between.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxStateFile) return Error("state too large");
  auto raw = readBounded(file, kMaxStateFile, "state too large");
  if (!raw) return raw.error();
  if (raw->size() < crypto::kNonceSize) return Error("invalid state");
  auto plain = crypto::OpenGCM(stateKey, std::string_view(*raw).substr(0, crypto::kNonceSize),
                               std::string_view(*raw).substr(crypto::kNonceSize), kStateAAD);
  if (!plain) return plain.error();
  return std::optional<std::string>(std::move(*plain));
}

Result<std::shared_ptr<Store>> Open(const std::string& dir) { return openStore(dir, std::nullopt); }

Result<std::shared_ptr<Store>> OpenEncrypted(const std::string& dir, std::string_view key) {
  // The bytes are used as the key directly, with no stretching, so exactly kKeySize of them are
  // required.
  if (key.size() != crypto::kKeySize) return Error("invalid storage key");
  return openStore(dir, crypto::Key(key));
}

}  // namespace kb::config
