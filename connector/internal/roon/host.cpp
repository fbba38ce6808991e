#include "roon/host.h"

#include <algorithm>

namespace kb::roon {

namespace {

const char* const kHostPort = "Roon host must be host:port";

// Splits at the last colon; an IPv6 host must be bracketed.
bool splitHostPort(std::string_view s, std::string_view& host, std::string_view& port) {
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (s.front() == '[') {
    std::size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return false;
    host = s.substr(1, close - 1);
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return false;  // unbracketed IPv6
  }
  if (host.find_first_of("[]") != std::string_view::npos) return false;
  port = s.substr(colon + 1);
  return true;
}

}  // namespace

Status ValidateHost(std::string_view value) {
  std::string_view host, port;
  if (value.empty() || !splitHostPort(value, host, port) || host.empty() ||
      host.find_first_of("/\\?#@") != std::string_view::npos) {
    return Error(kHostPort);
  }
  if (port.empty()) return Error("invalid Roon port");
  unsigned long n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Error("invalid Roon port");
    n = std::min(n * 10 + static_cast<unsigned long>(c - '0'), 100000UL);
  }
  if (n < 1 || n > 65535) return Error("invalid Roon port");
  return {};
}

}  // namespace kb::roon
