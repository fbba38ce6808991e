// Errors are values passed up to the caller; their text is what the user or the peer sees.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kb {

class Error {
 public:
  enum class Kind { Generic, Canceled, DeadlineExceeded, System };

  Error() = default;
  explicit Error(std::string message, Kind kind = Kind::Generic, int sysErrno = 0)
      : message_(std::move(message)), kind_(kind), errno_(sysErrno) {}

  // "op path: strerror", the way the system reports a failed file operation.
  static Error Sys(int errnum, std::string_view op, std::string_view path = {});
  static Error Canceled() { return Error("context canceled", Kind::Canceled); }
  static Error DeadlineExceeded() { return Error("context deadline exceeded", Kind::DeadlineExceeded); }

  const std::string& message() const { return message_; }
  Kind kind() const { return kind_; }
  int sysErrno() const { return errno_; }
  bool is(Kind k) const { return kind_ == k; }
  // True for a context that ended, whatever the reason.
  bool contextEnded() const { return kind_ == Kind::Canceled || kind_ == Kind::DeadlineExceeded; }

  friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_ && a.kind_ == b.kind_; }

 private:
  std::string message_;
  Kind kind_ = Kind::Generic;
  int errno_ = 0;
};

// A value or an error.
template <class T = void>
class [[nodiscard]] Result {
 public:
  // Empty results exist only so that coroutine machinery can default-construct one.
  Result() : v_(std::in_place_index<1>, Error("no result")) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(!ok()); return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

}  // namespace kb
