// NativeError: the controller's failure for a malformed native command.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>

namespace kb::music {

// The controller's own error for a native command without a valid action, track reference or desired state.
// Thrown like every other failure of music access; compares and hashes by its case alone.
class NativeError : public std::exception {
 public:
  enum class Case { invalidCommand };

  static const NativeError invalidCommand;

  explicit NativeError(Case value) noexcept : value_(value) {}
  Case value() const noexcept { return value_; }
  const char* what() const noexcept override { return "invalid native command"; }
  friend bool operator==(const NativeError& a, const NativeError& b) noexcept { return a.value_ == b.value_; }

 private:
  Case value_;
};

inline const NativeError NativeError::invalidCommand{NativeError::Case::invalidCommand};

}  // namespace kb::music

template <>
struct std::hash<kb::music::NativeError> {
  std::size_t operator()(const kb::music::NativeError& error) const noexcept {
    return std::hash<int>{}(static_cast<int>(error.value()));
  }
};
