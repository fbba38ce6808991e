// Zone messages as a Roon Core sends them, for the Roon tests.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace kb::roon {

// Builds the JSON text of a single zone and wraps such texts in a message body. zoneJSON writes
// now_playing only when lines are given, so key has no effect without them.
inline std::string zoneJSON(const std::string& id, const std::string& name, const std::string& state,
                            std::optional<std::array<std::string, 3>> lines = std::nullopt, const std::string& key = "") {
  json::Writer w;
  w.beginObject();
  w.key("zone_id");
  w.string(id);
  w.key("display_name");
  w.string(name);
  w.key("state");
  w.string(state);
  if (lines) {
    w.key("now_playing");
    w.beginObject();
    w.key("image_key");
    w.string(key);
    w.key("three_line");
    w.beginObject();
    for (int i = 0; i < 3; ++i) {
      w.key("line" + std::to_string(i + 1));
      w.string((*lines)[i]);
    }
    w.endObject();
    w.endObject();
  }
  w.endObject();
  return w.take();
}

// Items go in unescaped and must already be JSON text: an empty vector for "zones" gives
// {"zones":[]}, and two items get one comma between them.
inline std::string list(const std::string& member, const std::vector<std::string>& items) {
  std::string out = "{\"" + member + "\":[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]}";
}

}  // namespace kb::roon
