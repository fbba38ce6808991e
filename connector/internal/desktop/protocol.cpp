#include "desktop/protocol.h"

namespace kb::desktop {

kb::Result<Message> ParseLine(std::string_view line) {
  auto parsed = json::Parse(line);
  if (!parsed) return Error(std::string(kInvalidMessage));
  Message m;
  if (parsed->isNull()) return m;
  bool ok = parsed->isObject() && json::DecodeValue(*parsed, m);
  // Moved, not copied: any line may carry the storage key ("initialize"), and the payload's
  // one copy is then the message's.
  if (json::Value* payload = ok ? parsed->find("payload") : nullptr) m.Payload = std::move(*payload);
  json::Wipe(*parsed);
  if (!ok) return Error(std::string(kInvalidMessage));
  return m;
}

std::string EncodeLine(std::string_view id, std::string_view type, std::string_view payloadJSON) {
  json::Writer w;
  w.beginObject();
  w.key("v");
  w.integer(kVersion);
  w.key("id");
  w.string(id);
  w.key("type");
  w.string(type);
  w.key("payload");
  w.raw(payloadJSON);
  w.endObject();
  std::string line = w.take();
  line.push_back('\n');
  return line;
}

}  // namespace kb::desktop
