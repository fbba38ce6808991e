/*
 * Builds system errors as text, such as "open /a: " plus strerror's wording, keeping errnum
 * alongside.
 */
#include "base/error.h"

#include <cstring>

namespace kb {

Error Error::Sys(int errnum, std::string_view op, std::string_view path) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += std::strerror(errnum);
  return Error(std::move(msg), Kind::System, errnum);
}

}  // namespace kb
