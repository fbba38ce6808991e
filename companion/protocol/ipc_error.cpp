/*
 * Builds the what() text of the codec's exceptions; for IPCError it starts with the code's name,
 * as in "invalidFrame: version is not 1".
 */
#include "protocol/ipc_error.h"

namespace kb::protocol {

const char* toString(IPCError::Code code) {
  switch (code) {
    case IPCError::Code::invalidFrame:
      return "invalidFrame";
    case IPCError::Code::oversizedFrame:
      return "oversizedFrame";
    case IPCError::Code::helperUnavailable:
      return "helperUnavailable";
  }
  return "unknown";
}

IPCError::IPCError(Code code, QString detail) : code_(code), detail_(std::move(detail)) {
  what_ = toString(code);
  if (!detail_.isEmpty()) what_ += ": " + detail_.toStdString();
}

// detail_ is declared before what_ and so is set first; what_ reads the member because the
// parameter has been moved from.
JSONReadError::JSONReadError(QString detail) : detail_(std::move(detail)), what_(detail_.toStdString()) {}

}  // namespace kb::protocol
