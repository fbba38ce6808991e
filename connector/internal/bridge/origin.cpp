/*
 * Decides whether text is acceptable as an origin: a scheme, a host, an optional port and at most
 * one closing slash. parseOrigin splits and checks the text, then ValidateOrigin judges the scheme
 * and, for http, the host name. Malformed text and a refused scheme give different errors.
 */
#include "bridge/origin.h"

#include <cctype>

#include "base/bounds.h"

namespace kb::bridge {

namespace {

const char* const kNotOrigin = "bridge must be an HTTPS origin";
const char* const kNeedsHTTPS = "bridge requires HTTPS (HTTP allowed for loopback development only)";

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Characters a URL host may hold unescaped, as common URL parsers allow them.
bool hostChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
      return true;
    default:
      return false;
  }
}

// Escapes are checked but not decoded: "%41" passes and stays three characters long. Every
// character outside an escape must satisfy plain.
bool validEscapes(std::string_view s, bool (*plain)(char)) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
    } else if (!plain(s[i])) {
      return false;
    }
  }
  return true;
}

// True for empty text, which lets an origin without a port through.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

struct Parsed {
  std::string scheme;    // lower case
  std::string hostname;  // without port and brackets
};

// Parses origin the way a general URL parser would and keeps only what an origin may hold.
bool parseOrigin(std::string_view s, Parsed& out) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  // Scheme: a letter, then letters, digits, '+', '-', '.', up to ':'.
  std::string_view rest = s;
  // Stops at the first character that cannot belong to a scheme. If that is not a colon, rest
  // remains the whole text, so "//host" parses with an empty scheme and ValidateOrigin then
  // answers kNeedsHTTPS. "localhost:8080" reads as scheme "localhost" and fails at the "//" check.
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return false;
      for (char k : s.substr(0, i)) out.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(k)));
      rest = s.substr(i + 1);
    }
    break;
  }
  if (rest.find('#') != std::string_view::npos || rest.find('?') != std::string_view::npos) return false;
  if (rest.substr(0, 2) != "//") return false;  // no authority, so no host
  rest.remove_prefix(2);
  std::size_t slash = rest.find('/');
  // Without a slash, find returns npos and substr takes all that is left.
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (!path.empty() && path != "/") return false;
  if (authority.find('@') != std::string_view::npos) return false;
  if (authority.empty()) return false;

  std::string_view host = authority;
  std::string_view port;
  // Brackets let an IPv6 address hold colons: "[::1]:8080" gives host "::1" and port "8080". Only
  // a port may follow the closing bracket.
  if (host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
    host = host.substr(1, close - 1);
  } else {
    std::size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    // A colon still present after the cut at the last one means an IPv6 address without brackets:
    // "::1" leaves host ":" and is refused.
    if (host.find_first_of("[]:") != std::string_view::npos) return false;
  }
  if (!allDigits(port)) return false;
  if (!validEscapes(host, hostChar)) return false;
  out.hostname = std::string(host);
  return true;
}

}  // namespace

Status ValidateOrigin(std::string_view origin) {
  Parsed p;
  // The length is tested first, so parsing runs only on text of bounded size.
  if (origin.size() > kMaxPeerText || !parseOrigin(origin, p)) return Error(kNotOrigin);
  if (p.scheme == "https") return {};
  // These comparisons are exact, because parseOrigin lower-cases the scheme but not the host name.
  if (p.scheme == "http" && (p.hostname == "localhost" || p.hostname == "127.0.0.1" || p.hostname == "::1")) {
    return {};
  }
  return Error(kNeedsHTTPS);
}

std::string TrimTrailingSlashes(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return std::string(origin);
}

}  // namespace kb::bridge
