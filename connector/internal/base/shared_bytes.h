// Immutable bytes that every copy shares. Zone lists are copied at each hand-over between the
// Roon link, the merge and the uploads, while their covers (up to 64 KiB each) never change.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace kb {

class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(std::string bytes)  // NOLINT(google-explicit-constructor): a drop-in for std::string
      : bytes_(bytes.empty() ? nullptr : std::make_shared<const std::string>(std::move(bytes))) {}
  SharedBytes(const char* bytes) : SharedBytes(std::string(bytes)) {}  // NOLINT(google-explicit-constructor)

  const std::string& str() const { return bytes_ ? *bytes_ : empty_(); }
  bool empty() const { return !bytes_; }
  std::size_t size() const { return str().size(); }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return a.bytes_ == b.bytes_ || a.str() == b.str();
  }
  friend bool operator==(const SharedBytes& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SharedBytes& a, const char* b) { return a.str() == std::string_view(b); }
  friend std::ostream& operator<<(std::ostream& os, const SharedBytes& b) { return os << b.size() << " bytes"; }

 private:
  static const std::string& empty_() {
    static const std::string kEmpty;
    return kEmpty;
  }
  std::shared_ptr<const std::string> bytes_;
};

}  // namespace kb
