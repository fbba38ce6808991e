/*
 * Builds and reads MOO/1 text frames: a start line, header lines, a blank line, then the body.
 * encodeMessage joins the parts as given. parseMessage cuts the frame at the first blank line,
 * walks the header lines as views into the caller's buffer and copies the accepted parts into a
 * Message, so the result does not depend on that buffer. Both the request id and the body length
 * go through the same overflow-checked number reader.
 */
#include "roon/moo.h"

#include <map>

namespace kb::roon {

namespace {

Error invalid() { return Error("invalid MOO frame"); }

std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  std::size_t b = s.find_first_not_of(ws);
  // A value of nothing but white space ends here, so the backward search below is sure to find a
  // character.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool parseUint64(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because n * 10 + d would wrap silently and let an oversized
    // number pass as a small one.
    if (n > (UINT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  out = n;
  return true;
}

// A decimal integer with an optional sign that is not negative; "-0" counts as 0.
bool parseLength(std::string_view s, std::uint64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!parseUint64(s, out)) return false;
  return !negative || out == 0;
}

}  // namespace

std::string encodeMessage(std::string_view verb, std::string_view name, std::string_view requestID,
                          std::optional<std::string_view> jsonBody) {
  std::string out;
  out.reserve(64 + name.size() + (jsonBody ? jsonBody->size() : 0));
  out.append("MOO/1 ").append(verb).append(" ").append(name).append("\n");
  out.append("Request-Id: ").append(requestID).append("\n");
  if (!jsonBody) {
    out.append("\n");
    return out;
  }
  out.append("Content-Length: ").append(std::to_string(jsonBody->size())).append("\n");
  out.append("Content-Type: application/json\n\n");
  out.append(*jsonBody);
  return out;
}

Result<Message> parseMessage(std::string_view frame) {
  if (frame.size() > kMaxFrame) return invalid();
  std::size_t split = frame.find("\n\n");
  if (split == std::string_view::npos || split > kMaxHeaderBlock) return invalid();
  std::string_view header = frame.substr(0, split);
  std::string_view body = frame.substr(split + 2);

  std::size_t eol = header.find('\n');
  std::string_view first = header.substr(0, eol);
  std::string_view rest = eol == std::string_view::npos ? std::string_view{} : header.substr(eol + 1);

  std::size_t s1 = first.find(' ');
  if (s1 == std::string_view::npos) return invalid();
  // Just the first two spaces separate fields, so the name is the rest of the line and may hold
  // spaces.
  std::size_t s2 = first.find(' ', s1 + 1);
  if (s2 == std::string_view::npos) return invalid();
  Message m;
  if (first.substr(0, s1) != "MOO/1") return invalid();
  m.Verb = first.substr(s1 + 1, s2 - s1 - 1);
  if (m.Verb != "REQUEST" && m.Verb != "CONTINUE" && m.Verb != "COMPLETE") return invalid();
  m.Name = first.substr(s2 + 1);

  std::map<std::string_view, std::string_view> headers;
  if (eol != std::string_view::npos) {
    while (true) {
      std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return invalid();
      // emplace refuses a name already present, so a repeated header fails the frame instead of
      // one value quietly winning. Names are compared with case.
      if (!headers.emplace(line.substr(0, colon), trimSpace(line.substr(colon + 1))).second) return invalid();
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }

  auto id = headers.find("Request-Id");
  std::uint64_t number = 0;
  if (id == headers.end() || !parseUint64(id->second, number)) return invalid();
  // Stays 0 without a Content-Length header, so such a frame must end right after the blank line.
  std::uint64_t length = 0;
  if (auto cl = headers.find("Content-Length"); cl != headers.end() && !parseLength(cl->second, length)) {
    return invalid();
  }
  if (length != body.size()) return invalid();
  if (auto ct = headers.find("Content-Type"); ct != headers.end()) m.ContentType = ct->second;
  if (!body.empty() && m.ContentType.empty()) return invalid();
  if (m.ContentType == "application/json" && !json::Valid(body)) return invalid();

  // The number was parsed just to check the digits. The text is kept as sent, so "007" stays "007"
  // and does not equal "7".
  m.ID = id->second;
  m.Body = body;
  return m;
}

}  // namespace kb::roon
