/*
 * Parses JSON text into a Value tree and writes trees or single values back as text. Parse first
 * rewrites lone surrogate escapes, then lets Boost.JSON check the syntax and fire events that
 * TreeBuilder turns into nodes; Valid takes the same path with a handler that builds nothing.
 * Encode measures the tree with EncodedSize, reserves that much and hands the tree to Writer, so
 * the measuring and the writing code have to change together. The functions in detail serve the
 * record templates: name matching, number parsing and error texts.
 */
#include "base/json.h"

#include "base/crypto.h"
#include "base/utf8.h"

#include <boost/json/basic_parser_impl.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kb::json {
namespace {

// What an invalid byte decodes as here; utf8::DecodeRune gives U+FFFD with length 1 for it,
// which a real U+FFFD (three bytes) must not be mistaken for.
constexpr char32_t kInvalid = 0xFFFFFFFF;

char32_t decodeRune(std::string_view s, std::size_t i, std::size_t& len) {
  char32_t r = utf8::DecodeRune(s, i, len);
  return r == 0xFFFD && len == 1 ? kInvalid : r;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Each byte that does not start a valid sequence becomes U+FFFD.
void appendSanitized(std::string& out, std::string_view s) {
  // Enough for valid input; an invalid byte grows from one byte to three, so the string may still
  // have to grow later.
  out.reserve(out.size() + s.size());
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0, n = s.size();
  while (i < n) {
    std::size_t start = i;
    while (i < n && p[i] < 0x80) ++i;
    out.append(s.data() + start, i - start);
    if (i == n) break;
    std::size_t len;
    if (decodeRune(s, i, len) == kInvalid) out.append(kReplacement);
    else out.append(s.data() + i, len);
    i += len;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The \uXXXX escape at s[i] (s[i] == '\\'), or -1.
long escapeAt(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Boost.JSON rejects lone surrogate escapes; the rules want U+FFFD for them, so they are
// rewritten to \ufffd (same length) before parsing. Outside strings a backslash is a syntax
// error whatever follows, so escapes can be paired up from the start without tracking quotes.
bool rewriteLoneSurrogates(std::string_view in, std::string& out) {
  bool changed = false;
  std::size_t i = 0;
  while (i < in.size()) {
    const void* hit = std::memchr(in.data() + i, '\\', in.size() - i);
    if (!hit) break;
    i = static_cast<const char*>(hit) - in.data();
    long u = escapeAt(in, i);
    if (u < 0xD800 || u > 0xDFFF) {
      i += 2;
      continue;
    }
    if (u <= 0xDBFF && i + 6 < in.size() && in[i + 6] == '\\') {
      long low = escapeAt(in, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    // Copied at the first hit, so ordinary input costs no copy. The scan goes on in the input,
    // whose offsets still match the copy because a replacement keeps the length.
    if (!changed) out.assign(in);
    changed = true;
    out.replace(i + 2, 4, "fffd");
    i += 6;
  }
  return changed;
}

// Builds a Value tree from parser events.
class TreeBuilder {
 public:
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  using ec_t = boost::json::error_code;
  using sv = boost::json::string_view;

  // Reached through pointers in stack_ while parsing; Parse moves it out once the text has been
  // accepted.
  Value root;

  TreeBuilder() = default;
  // A copy's stack_ would still point into the tree of the object it was copied from.
  TreeBuilder(const TreeBuilder&) = delete;
  // Scratch text may be part of a secret.
  ~TreeBuilder() {
    crypto::Wipe(buf_);
    crypto::Wipe(key_);
  }

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t&) {
    // The container is attached to its parent first; pushing it makes later events land inside it
    // until its end event pops it.
    stack_.push_back(&add(Value::Kind::Array));
    return true;
  }
  bool on_array_end(std::size_t, ec_t&) {
    stack_.pop_back();
    return true;
  }
  bool on_object_begin(ec_t&) {
    stack_.push_back(&add(Value::Kind::Object));
    return true;
  }
  bool on_object_end(std::size_t, ec_t&) {
    stack_.pop_back();
    return true;
  }
  bool on_string_part(sv s, std::size_t, ec_t&) {
    // Strings, keys and numbers share buf_, so whichever used it has to leave it empty; otherwise
    // its text would run into the next token.
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(sv s, std::size_t, ec_t&) {
    Value& v = add(Value::Kind::String);
    // A string that came in one piece goes straight from the input to its value.
    if (buf_.empty()) {
      appendSanitized(v.text, std::string_view(s.data(), s.size()));
      return true;
    }
    // Sanitizing waits until the pieces are joined, since a multi-byte character split between two
    // pieces would look invalid in both.
    buf_.append(s.data(), s.size());
    appendSanitized(v.text, buf_);
    buf_.clear();
    return true;
  }
  bool on_key_part(sv s, std::size_t, ec_t&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv s, std::size_t, ec_t&) {
    // The name waits in key_ until add creates the member, because the value arrives in a later
    // event.
    key_.clear();
    if (buf_.empty()) {
      appendSanitized(key_, std::string_view(s.data(), s.size()));
      return true;
    }
    buf_.append(s.data(), s.size());
    appendSanitized(key_, buf_);
    buf_.clear();
    return true;
  }
  bool on_number_part(sv s, ec_t&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  // The parser's converted value is ignored in favour of the digits as written, so
  // 18446744073709551616 or 0.10 loses nothing before the target type is known.
  bool on_int64(std::int64_t, sv s, ec_t&) { return number(s); }
  bool on_uint64(std::uint64_t, sv s, ec_t&) { return number(s); }
  bool on_double(double, sv s, ec_t&) { return number(s); }
  bool on_bool(bool b, ec_t&) {
    add(Value::Kind::Bool).boolean = b;
    return true;
  }
  bool on_null(ec_t&) {
    add(Value::Kind::Null);
    return true;
  }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }

 private:
  bool number(sv s) {
    buf_.append(s.data(), s.size());
    Value& v = add(Value::Kind::Number);
    // Hands the digits to the node without copying them; buf_ gets the node's empty string in
    // return.
    v.text.swap(buf_);
    buf_.clear();
    return true;
  }
  // Only the innermost open container grows, so the pointers on the stack stay valid.
  Value& add(Value::Kind kind) {
    Value* v;
    // An empty stack means the top-level value. Otherwise the innermost container decides between
    // a list item and a member named by key_.
    if (stack_.empty()) {
      v = &root;
    } else if (Value* top = stack_.back(); top->kind == Value::Kind::Array) {
      v = &top->items.emplace_back();
    } else {
      v = &top->members.emplace_back(std::move(key_), Value{}).second;
      // A moved-from string has an unspecified value, so it is emptied explicitly.
      key_.clear();
    }
    v->kind = kind;
    return *v;
  }

  std::vector<Value*> stack_;
  std::string buf_;
  std::string key_;
};

// Accepts every event: the parser alone decides whether the text is valid.
struct Checker {
  // The limits equal those of TreeBuilder; a lower one here would make Valid refuse text that
  // Parse accepts.
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  using ec_t = boost::json::error_code;
  using sv = boost::json::string_view;
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(std::size_t, ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
  bool on_object_end(std::size_t, ec_t&) { return true; }
  bool on_string_part(sv, std::size_t, ec_t&) { return true; }
  bool on_string(sv, std::size_t, ec_t&) { return true; }
  bool on_key_part(sv, std::size_t, ec_t&) { return true; }
  bool on_key(sv, std::size_t, ec_t&) { return true; }
  bool on_number_part(sv, ec_t&) { return true; }
  bool on_int64(std::int64_t, sv, ec_t&) { return true; }
  bool on_uint64(std::uint64_t, sv, ec_t&) { return true; }
  bool on_double(double, sv, ec_t&) { return true; }
  bool on_bool(bool, ec_t&) { return true; }
  bool on_null(ec_t&) { return true; }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

boost::json::parse_options parserOptions(const ParseOptions& options) {
  boost::json::parse_options po;
  // Invalid bytes have to get past the parser, as TreeBuilder replaces them with U+FFFD itself.
  po.allow_invalid_utf8 = true;
  // A negative limit becomes 0; cast directly it would turn into a huge size_t and lift the limit.
  po.max_depth = options.maxDepth < 0 ? 0 : static_cast<std::size_t>(options.maxDepth);
  return po;
}

std::string describeChar(char c) {
  // Without the cast a negative char would widen to a negative int and print as ffffff80 instead
  // of 80. The hex form is six characters plus the terminator, which fits b.
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  char b[8];
  std::snprintf(b, sizeof b, "'\\x%02x'", u);
  return b;
}

// ---- writing helpers ----

constexpr char kHex[] = "0123456789abcdef";

// 0: copy as is; 1: needs an escape or a UTF-8 check.
constexpr auto kSpecial = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  // These bytes have to go through the decoder, which finds invalid sequences as well as U+2028
  // and U+2029.
  for (int c = 0x80; c < 0x100; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  return t;
}();

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    std::size_t start = i;
    while (i < n && !kSpecial[p[i]]) ++i;
    out.append(s.data() + start, i - start);
    if (i == n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      continue;
    }
    std::size_t len;
    char32_t r = decodeRune(s, i, len);
    // An invalid byte is written as an escape, whereas a real U+FFFD in the text is copied as its
    // three bytes.
    if (r == kInvalid) out.append("\\ufffd");
    else if (r == 0x2028) out.append("\\u2028");
    else if (r == 0x2029) out.append("\\u2029");
    else out.append(s.data() + i, len);
    i += len;
  }
  out.push_back('"');
}

// The length appendQuoted gives s.
std::size_t quotedSize(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  // Starts at 2 for the quotes. For the text a, < and a newline it adds 1, 6 and 2, giving 11. A
  // new escape in appendQuoted needs its length added here.
  std::size_t n = s.size(), i = 0, size = 2;
  while (i < n) {
    unsigned char c = p[i];
    if (!kSpecial[c]) {
      ++size;
      ++i;
      continue;
    }
    if (c < 0x80) {
      bool shortEscape = c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f';
      size += shortEscape ? 2 : 6;
      ++i;
      continue;
    }
    std::size_t len;
    char32_t r = decodeRune(s, i, len);
    size += r == kInvalid || r == 0x2028 || r == 0x2029 ? 6 : len;
    i += len;
  }
  return size;
}

}  // namespace

std::size_t EncodedSize(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return 4;
    case Value::Kind::Bool: return v.boolean ? 4 : 5;
    // The 1 stands for the "0" that Writer::value writes for a number without text.
    case Value::Kind::Number: return v.text.empty() ? 1 : v.text.size();
    case Value::Kind::String: return quotedSize(v.text);
    case Value::Kind::Array: {
      // Brackets plus separating commas: [1,true] is 2 + 1, then 1 + 4 for the items, 8 in total.
      // The sum holds for compact output, not for indented text.
      std::size_t size = 2 + (v.items.empty() ? 0 : v.items.size() - 1);
      for (const Value& item : v.items) size += EncodedSize(item);
      return size;
    }
    case Value::Kind::Object: {
      std::size_t size = 2 + (v.members.empty() ? 0 : v.members.size() - 1);
      // The extra 1 is the colon: {"a":null} is 2 + 3 + 1 + 4 = 10.
      for (const auto& [k, item] : v.members) size += quotedSize(k) + 1 + EncodedSize(item);
      return size;
    }
  }
  return 0;
}

// ---- Value ----

namespace detail {

// ASCII case folding plus the two non-ASCII letters that fold onto ASCII ones.
static char32_t foldRune(std::string_view s, std::size_t& i) {
  std::size_t len;
  char32_t r = decodeRune(s, i, len);
  i += len;
  // Letters outside ASCII, apart from the two below, compare exactly, so É and é stay different.
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  if (r == 0x017F) return 's';
  if (r == 0x212A) return 'k';
  return r;
}

bool FoldEqual(std::string_view a, std::string_view b) {
  // Sizes cannot be compared up front: U+212A takes three bytes and matches the one-byte k. Hence
  // the two indexes and the final check that both names were used up.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::size_t i0 = i, j0 = j;
    char32_t x = foldRune(a, i), y = foldRune(b, j);
    if (x != y) return false;
    // Two different invalid bytes both decode to kInvalid, so the raw bytes have to decide.
    if (x == kInvalid && a[i0] != b[j0]) return false;
  }
  return i == a.size() && j == b.size();
}

Error TypeError(std::string_view what, std::string_view type, const std::vector<std::string_view>& path) {
  std::string m = "json: cannot unmarshal ";
  m.append(what).append(" into ").append(type);
  if (!path.empty()) {
    m.append(" field \"");
    // The path runs from the outermost name inwards: limits, then max, gives field "limits.max".
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (i) m.push_back('.');
      m.append(path[i]);
    }
    m.push_back('"');
  }
  return Error(std::move(m));
}

Error UnknownField(std::string_view name) {
  std::string m = "json: unknown field ";
  // The name comes from the input, so quoting keeps its quotes and control characters from
  // garbling the message.
  appendQuoted(m, name);
  return Error(std::move(m));
}

// Judges the spelling, not the value: 1.0 and 1e3 do not count as integers.
bool IsIntegerToken(std::string_view text) { return text.find_first_of(".eE") == std::string_view::npos; }

bool ParseDouble(std::string_view text, double& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  if (ec == std::errc() && ptr == end) return true;
  if (ec != std::errc::result_out_of_range) return false;
  // from_chars reports underflow as out of range too; only overflow is an error.
  std::string copy(text);
  errno = 0;
  // strtod needs a terminated string, hence the copy. 1e400 comes back infinite and is refused;
  // 1e-400 comes back as 0 and is accepted.
  double d = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(d)) return false;
  out = d;
  return true;
}

const char* KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Number: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
  }
  return "value";
}

}  // namespace detail

const Value* Value::find(std::string_view name) const {
  const Value* found = nullptr;
  for (const auto& [key, value] : members) {
    // No break on a hit: with {"a":1,"A":2}, looking up "a" gives 2. A value that is not an object
    // has no members and yields nullptr.
    if (detail::FoldEqual(key, name)) found = &value;
  }
  return found;
}

Result<Value> Parse(std::string_view text, const ParseOptions& options) {
  std::string rewritten;
  // Covers the early error returns as well. It is declared after the string it refers to, so it
  // runs before that string is freed.
  struct wipeOnExit {
    std::string& s;
    ~wipeOnExit() {
      if (!s.empty()) crypto::Wipe(s);
    }
  } wipeRewritten{rewritten};
  // From here text may view the rewritten copy. The lengths are equal, so offsets in error
  // messages still fit the caller's input.
  if (rewriteLoneSurrogates(text, rewritten)) text = rewritten;

  boost::json::basic_parser<TreeBuilder> parser(parserOptions(options));
  boost::json::error_code ec;
  // false tells the parser that no more input follows, so text that stops early is reported as
  // incomplete instead of waiting for another call.
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec == boost::json::error::incomplete) return Error("unexpected end of JSON input");
  if (ec == boost::json::error::too_deep) return Error("json: exceeded max depth");
  if (ec) return Error("json: " + ec.message() + " at offset " + std::to_string(used));
  // The parser stops after one value and the white space behind it. For "1 x" used is 2, and the
  // message names 'x'.
  if (used < text.size()) {
    return Error("invalid character " + describeChar(text[used]) + " after top-level value");
  }
  // Moving the root out avoids copying the tree; the handler's destructor then wipes its scratch
  // strings.
  return std::move(parser.handler().root);
}

bool Valid(std::string_view text, const ParseOptions& options) {
  std::string rewritten;
  if (rewriteLoneSurrogates(text, rewritten)) text = rewritten;
  boost::json::basic_parser<Checker> parser(parserOptions(options));
  boost::json::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  return !ec && used == text.size();
}

std::string Encode(const Value& value) {
  Writer w;
  // Has to come before the first write. If EncodedSize were too small, the buffer would grow
  // midway and leave a partial copy behind in freed memory.
  w.reserve(EncodedSize(value));
  w.value(value);
  return w.take();
}

void Wipe(Value& value) {
  // Covers strings and number literals alike, then recurses. Kinds, booleans and the shape of the
  // tree are left as they are.
  crypto::Wipe(value.text);
  for (Value& item : value.items) Wipe(item);
  for (auto& [key, member] : value.members) {
    crypto::Wipe(key);
    Wipe(member);
  }
}

// ---- Writer ----

void Writer::separate() {
  // A value after a key belongs on the same line and takes no comma, since the key already wrote
  // both. In {"a":1,"b":2} the commas come from the calls made by key, not by integer.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (indent_ > 0) {
    out_.push_back('\n');
    // With an indent of 2 and two open containers, the line starts with four spaces.
    out_.append(stack_.size() * indent_, ' ');
  }
}

void Writer::beginObject() {
  // Must precede the push, so that the comma and line break are decided by the parent level and
  // not by the new, empty one.
  separate();
  out_.push_back('{');
  stack_.push_back({true, true});
}

void Writer::beginArray() {
  separate();
  out_.push_back('[');
  stack_.push_back({false, true});
}

void Writer::endObject() {
  // Needs an open container, as back() on an empty stack is undefined. Popping before the indent
  // lines the brace up with the parent; an empty object stays {} on one line.
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && indent_ > 0) {
    out_.push_back('\n');
    out_.append(stack_.size() * indent_, ' ');
  }
  out_.push_back('}');
}

void Writer::endArray() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && indent_ > 0) {
    out_.push_back('\n');
    out_.append(stack_.size() * indent_, ' ');
  }
  out_.push_back(']');
}

void Writer::key(std::string_view name) {
  separate();
  appendQuoted(out_, name);
  out_.push_back(':');
  if (indent_ > 0) out_.push_back(' ');
  // Makes the next separate call a no-op, so exactly one value has to follow before another key.
  afterKey_ = true;
}

void Writer::string(std::string_view s) {
  separate();
  appendQuoted(out_, s);
}

void Writer::boolean(bool b) {
  separate();
  out_.append(b ? "true" : "false");
}

void Writer::null() {
  separate();
  out_.append("null");
}

void Writer::integer(std::int64_t v) {
  separate();
  // Room enough: the longest int64 text, -9223372036854775808, has 20 characters.
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out_.append(b, r.ptr);
}

void Writer::unsignedInteger(std::uint64_t v) {
  separate();
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out_.append(b, r.ptr);
}

Status Writer::number(double v) {
  // Both checks come before separate, so a refused value adds nothing. A key written just before
  // is left without its value, so the output has to be dropped on failure.
  if (std::isnan(v)) return Error("json: unsupported value: NaN");
  if (std::isinf(v)) return Error(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  separate();
  // Shortest round-trip digits; exponent form only for very small or very large magnitudes.
  char b[64];
  double a = std::fabs(v);
  // Zero is excluded so that it prints as 0. 1e20 is written out in full, while 1e21 becomes
  // 1e+21.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(b, b + sizeof b, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = r.ptr - b;
  // "1e-07" becomes "1e-7"
  if (exp && n >= 4 && b[n - 4] == 'e' && b[n - 3] == '-' && b[n - 2] == '0') {
    // For 1e-07, n is 5: the 7 moves over the 0 and n drops to 4. 1e-10 has a 1 in that place and
    // stays.
    b[n - 2] = b[n - 1];
    --n;
  }
  out_.append(b, n);
  return {};
}

void Writer::raw(std::string_view json) {
  separate();
  if (indent_ == 0) {
    out_.append(json);
    return;
  }
  // Re-indent the pre-encoded text so it fits the surrounding layout.
  std::size_t depth = stack_.size();
  auto newline = [&] {
    out_.push_back('\n');
    out_.append(depth * indent_, ' ');
  };
  auto skipSpace = [&](std::size_t i) {
    while (i < json.size() && (json[i] == ' ' || json[i] == '\t' || json[i] == '\n' || json[i] == '\r')) ++i;
    return i;
  };
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    switch (c) {
      case ' ': case '\t': case '\n': case '\r': break;
      case '"': {
        // Strings are copied whole, so spaces, commas and brackets inside them are not laid out. A
        // backslash skips two characters, which keeps \" from ending the string.
        std::size_t j = i + 1;
        while (j < json.size() && json[j] != '"') j += json[j] == '\\' ? 2 : 1;
        // Keeps the index in range when the text ends before the closing quote.
        j = std::min(j, json.size() - 1);
        out_.append(json.substr(i, j - i + 1));
        i = j;
        break;
      }
      case '{': case '[': {
        out_.push_back(c);
        std::size_t next = skipSpace(i + 1);
        // Looks ahead past white space so that { } is written as {} without a line break.
        if (next < json.size() && (json[next] == '}' || json[next] == ']')) {
          out_.push_back(json[next]);
          i = next;
        } else {
          ++depth;
          newline();
        }
        break;
      }
      case '}': case ']':
        if (depth > 0) --depth;
        newline();
        out_.push_back(c);
        break;
      case ',':
        out_.push_back(',');
        newline();
        break;
      case ':':
        out_.append(": ");
        break;
      default:
        out_.push_back(c);
    }
  }
}

void Writer::value(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: null(); break;
    case Value::Kind::Bool: boolean(v.boolean); break;
    case Value::Kind::Number:
      separate();
      // The digits go out as written, with no conversion, so a parsed number keeps its exact
      // spelling.
      out_.append(v.text.empty() ? std::string_view("0") : std::string_view(v.text));
      break;
    case Value::Kind::String: string(v.text); break;
    case Value::Kind::Array:
      beginArray();
      for (const Value& item : v.items) value(item);
      endArray();
      break;
    case Value::Kind::Object:
      beginObject();
      for (const auto& [k, item] : v.members) {
        key(k);
        value(item);
      }
      endObject();
      break;
  }
}

}  // namespace kb::json
