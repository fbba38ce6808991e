// libFuzzer entry for the companion's JSON values: what reads writes back as JSON that reads to an equal value,
// and writing is stable from then on.
#include <cstddef>
#include <cstdint>

#include "companion_fuzz.h"
#include "protocol/ipc_error.h"
#include "protocol/json_value.h"

using kb::fuzz::check;
using kb::protocol::JSONReadError;
using kb::protocol::JSONValue;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  JSONValue value;
  try {
    value = JSONValue::fromJSON(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)));
  } catch (const JSONReadError&) {
    return 0;
  }
  // Every number read is finite, so every value read can be written.
  const QByteArray json = value.toJSON();
  const JSONValue again = JSONValue::fromJSON(json);
  check(again == value);
  check(again.toJSON() == json);
  return 0;
}
