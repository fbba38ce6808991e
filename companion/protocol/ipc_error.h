// IPCError and JSONReadError: the failures of the line codec.
#pragma once

#include <QString>
#include <exception>
#include <string>

namespace kb::protocol {

// Failures of the line codec and of starting the connector.
class IPCError : public std::exception {
 public:
  enum class Code { invalidFrame, oversizedFrame, helperUnavailable };

  explicit IPCError(Code code, QString detail = {});

  Code code() const noexcept { return code_; }
  // Why the frame was refused; for logs and tests, never shown to the user.
  const QString& detail() const noexcept { return detail_; }
  const char* what() const noexcept override { return what_.c_str(); }

  static IPCError invalidFrame(QString detail = {}) { return IPCError(Code::invalidFrame, std::move(detail)); }
  static IPCError oversizedFrame() { return IPCError(Code::oversizedFrame); }
  static IPCError helperUnavailable(QString detail = {}) {
    return IPCError(Code::helperUnavailable, std::move(detail));
  }

 private:
  Code code_;
  QString detail_;
  std::string what_;
};

// A line or value that is not the JSON it should be: bad syntax, a missing key or a value of the wrong kind.
class JSONReadError : public std::exception {
 public:
  explicit JSONReadError(QString detail);
  const QString& detail() const noexcept { return detail_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  QString detail_;
  std::string what_;
};

const char* toString(IPCError::Code code);

}  // namespace kb::protocol
