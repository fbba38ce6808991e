// The connector the benchmarks run, and the directory it serves from.
#pragma once

#include <cstdlib>
#include <string>

#include "config/store.h"
#include "process.h"

namespace kb::bench {

// KB_CONNECTOR names another connector binary than this build's (say, the one before a change).
inline std::string ConnectorUnderTest() {
  const char* other = std::getenv("KB_CONNECTOR");
  return other && *other ? other : kb::testing::ConnectorPath();
}

// A plain (unsealed) directory paired with the service stand-in, for `serve`.
inline void PairForServe(const std::string& dir, const std::string& origin, const std::string& host) {
  auto store = kb::config::Open(dir);
  if (!store || !(*store)->Update([&](kb::config::Config& c) {
        c.BridgeOrigin = origin;
        c.Token = "bench-token";
        c.ConnectorID = "connector-bench";
        c.Host = host;
      }))
    std::abort();
}

}  // namespace kb::bench
