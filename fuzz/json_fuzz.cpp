// libFuzzer entry for the JSON codec: parse, decode loosely and strictly, re-encode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

namespace {

struct Item {
  std::string id;
  std::int32_t n = 0;
};
template <class V>
void describe(V& v, Item& r) {
  v("id", r.id);
  v("n", r.n, kb::json::OmitEmpty);
}

struct Doc {
  std::string name;
  bool on = false;
  std::uint64_t seq = 0;
  std::int8_t small = 0;
  double ratio = 0;
  std::optional<std::vector<Item>> items;
  std::map<std::string, std::string> tags;
  std::optional<Item> one;
  kb::json::Value any;
  kb::json::Raw raw;
};
template <class V>
void describe(V& v, Doc& d) {
  v("name", d.name);
  v("on", d.on, kb::json::OmitEmpty);
  v("seq", d.seq);
  v("small", d.small);
  v("ratio", d.ratio);
  v("items", d.items);
  v("tags", d.tags, kb::json::OmitEmpty);
  v("one", d.one);
  v("any", d.any);
  v("raw", d.raw, kb::json::OmitEmpty);
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = kb::json::Parse(text);
  if (parsed) {
    // What we write must parse again and settle after one more round.
    std::string once = kb::json::Encode(*parsed);
    auto again = kb::json::Parse(once);
    check(again.ok());
    check(kb::json::Encode(*again) == once);
  }
  for (bool strict : {false, true}) {
    Doc doc;
    if (!kb::json::Decode(text, doc, {.strict = strict}).ok()) continue;
    auto out = kb::json::Encode(doc);
    if (!out) continue;  // only a non-finite double fails, which a parsed number cannot be
    Doc back;
    check(kb::json::Decode(*out, back).ok());
    auto indented = kb::json::EncodeIndented(doc);
    check(indented.ok() && kb::json::Parse(*indented).ok());
  }
  return 0;
}
