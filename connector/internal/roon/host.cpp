/*
 * Checks a typed host:port text without resolving or connecting. ValidateHost first refuses empty,
 * overlong or unprintable text, then splits it at the last colon and checks the port as a number.
 * The order matters, as the later steps rely on the text being non-empty and free of control
 * characters.
 */
#include "roon/host.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "base/bounds.h"
#include "base/utf8.h"

namespace kb::roon {

namespace {

const char* const kHostPort = "Roon host must be host:port";

// The text goes into the WebSocket upgrade's Host header: no control characters, no white space.
bool plainText(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    char32_t r = utf8::DecodeRune(s, i, len);
    i += len;
    if (r < 0x20 || r == 0x7F || utf8::IsSpace(r)) return false;
  }
  return true;
}

// An IPv6 address, optionally with a zone (an interface name) after '%'.
bool ipv6Literal(std::string_view s) {
  std::string_view zone;
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    // The zone is checked here and cut off, since inet_pton doesn't take one: fe80::1%eth0 is
    // tested as fe80::1.
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty() || !std::all_of(zone.begin(), zone.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
        })) {
      return false;
    }
  }
  in6_addr addr{};
  // plainText has already refused NUL, so c_str() can't cut the text short.
  return ::inet_pton(AF_INET6, std::string(s).c_str(), &addr) == 1;
}

// Splits at the last colon; an IPv6 host must be bracketed.
bool splitHostPort(std::string_view s, std::string_view& host, std::string_view& port) {
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (s.front() == '[') {
    std::size_t close = s.find(']');
    // The bracket must close right before the last colon: "[::1]:9330" gives ::1 and 9330, while
    // "[::1]" has its last colon inside and fails.
    if (close == std::string_view::npos || close + 1 != colon) return false;
    host = s.substr(1, close - 1);
    if (!ipv6Literal(host)) return false;
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return false;  // unbracketed IPv6
  }
  // Catches stray brackets, as in "a]:9330".
  if (host.find_first_of("[]") != std::string_view::npos) return false;
  port = s.substr(colon + 1);
  return true;
}

}  // namespace

Status ValidateHost(std::string_view value) {
  std::string_view host, port;
  if (value.empty() || value.size() > kMaxPeerText || !plainText(value) || !splitHostPort(value, host, port) || host.empty() ||
      host.find_first_of("/\\?#@") != std::string_view::npos) {
    return Error(kHostPort);
  }
  if (port.empty()) return Error("invalid Roon port");
  unsigned long n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Error("invalid Roon port");
    // Capped so that many digits can't overflow into the valid range; leading zeros are harmless,
    // "09330" is 9330.
    n = std::min(n * 10 + static_cast<unsigned long>(c - '0'), 100000UL);
  }
  if (n < 1 || n > 65535) return Error("invalid Roon port");
  return {};
}

}  // namespace kb::roon
