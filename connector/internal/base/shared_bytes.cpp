/*
 * Hashes the bytes on construction and represents empty input by a null pointer.
 */
#include "base/shared_bytes.h"

#include "base/crypto.h"

namespace kb {

SharedBytes::SharedBytes(std::string bytes) {
  if (bytes.empty()) return;
  // Taken before the next line moves bytes away.
  auto digest = crypto::SHA256(bytes);
  shared_ = std::make_shared<const Shared>(Shared{std::move(bytes), digest});
}

const SharedBytes::Digest& SharedBytes::digest() const {
  static const Digest kEmptyDigest = crypto::SHA256({});
  return shared_ ? shared_->digest : kEmptyDigest;
}

}  // namespace kb
