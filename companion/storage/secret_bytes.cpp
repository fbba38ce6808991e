/*
 * Overwrites key bytes before their memory is given up.
 */
#include "storage/secret_bytes.h"

#include <string.h>

namespace kb::storage {

void wipe(void* data, std::size_t size) {
  if (data && size) explicit_bzero(data, size);
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // Wiped first, because the vector's move assignment would release the old buffer with the key
    // still in it.
    clear();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

void SecretBytes::clear() {
  wipe(bytes_.data(), bytes_.size());
  bytes_.clear();
}

}  // namespace kb::storage
