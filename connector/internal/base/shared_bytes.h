// Immutable bytes that every copy shares. Zone lists are copied at each hand-over between the
// Roon link, the merge and the uploads, while their covers (up to 64 KiB each) never change.
// The SHA-256 of the bytes is taken once, when they arrive, so that telling whether anything
// changed costs 32 bytes per cover instead of the whole cover.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace kb {

class SharedBytes {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  SharedBytes() = default;
  SharedBytes(std::string bytes);  // NOLINT(google-explicit-constructor): a drop-in for std::string
  SharedBytes(const char* bytes) : SharedBytes(std::string(bytes)) {}  // NOLINT(google-explicit-constructor)

  const std::string& str() const { return shared_ ? shared_->bytes : empty_(); }
  bool empty() const { return !shared_; }
  std::size_t size() const { return str().size(); }
  // SHA-256 of str(), the digest of no bytes when empty.
  const Digest& digest() const;

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return a.shared_ == b.shared_ || (a.size() == b.size() && a.digest() == b.digest());
  }
  friend bool operator==(const SharedBytes& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SharedBytes& a, const char* b) { return a.str() == std::string_view(b); }
  friend std::ostream& operator<<(std::ostream& os, const SharedBytes& b) { return os << b.size() << " bytes"; }

 private:
  struct Shared {
    std::string bytes;
    Digest digest;
  };
  static const std::string& empty_() {
    static const std::string kEmpty;
    return kEmpty;
  }
  std::shared_ptr<const Shared> shared_;
};

}  // namespace kb
