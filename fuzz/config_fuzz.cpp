// libFuzzer entry for config.json: the bytes as the plain file, as the sealed file, and sealed
// properly with the key so that the inner document is read too. An opened store must save and
// open again to the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "config/store.h"
#include "fuzz_dir.h"

namespace {

const std::string kKey(32, '\x5a');

void check(bool ok) {
  if (!ok) std::abort();
}

// The sealed form the store writes: {"version":1,"sealed":Base64(nonce + AES-GCM(plain))}.
std::string sealed(std::string_view plain) {
  std::string nonce(kb::crypto::kNonceSize, '\x01');
  auto box = kb::crypto::SealGCM(kb::crypto::Key(kKey), nonce, plain, "kestrelbox desktop config v1");
  check(box.ok());
  std::string out = "{\"version\":1,\"sealed\":\"";
  out += kb::Base64Encode(nonce + *box);
  out += "\"}";
  return out;
}

void roundTrip(const std::shared_ptr<kb::config::Store>& store, bool encrypted) {
  kb::config::Config before = store->Get();
  // Saving may fail only for a setting the encoder refuses; what was saved must read back.
  if (!store->Update([](kb::config::Config& c) { ++c.Sequence; })) return;
  auto again = encrypted ? kb::config::OpenEncrypted(kb::fuzz::ScratchDir(), kKey)
                         : kb::config::Open(kb::fuzz::ScratchDir());
  check(again.ok());
  before.Sequence++;
  check((*again)->Get() == store->Get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string path = kb::fuzz::ScratchDir() + "/config.json";

  kb::fuzz::ClearScratch();
  kb::fuzz::WriteFile(path, bytes);
  if (auto plain = kb::config::Open(kb::fuzz::ScratchDir())) roundTrip(*plain, false);

  kb::fuzz::ClearScratch();
  kb::fuzz::WriteFile(path, bytes);
  if (auto raw = kb::config::OpenEncrypted(kb::fuzz::ScratchDir(), kKey)) roundTrip(*raw, true);

  const std::string box = sealed(bytes);
  kb::fuzz::ClearScratch();
  kb::fuzz::WriteFile(path, box);
  auto inner = kb::config::OpenEncrypted(kb::fuzz::ScratchDir(), kKey);
  // Sealed bytes that fit open exactly when the same bytes open as a plain file (an envelope
  // inside the seal is just a document with unknown members).
  kb::fuzz::ClearScratch();
  kb::fuzz::WriteFile(path, bytes);
  auto plainAgain = kb::config::Open(kb::fuzz::ScratchDir());
  bool envelope = !plainAgain.ok() && plainAgain.error().message() == "desktop config requires OS credential store";
  if (!envelope && box.size() <= 65536) check(inner.ok() == plainAgain.ok());
  if (inner) {
    kb::fuzz::ClearScratch();
    kb::fuzz::WriteFile(path, box);
    roundTrip(*inner, true);
  }
  return 0;
}
