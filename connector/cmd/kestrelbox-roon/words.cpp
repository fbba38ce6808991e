/*
 * Edits the stored settings through config::Store. ConfigWord makes all its checks before the one
 * Update, so refused input leaves the store as it was.
 */
#include "words.h"

#include <cstdio>

#include "bridge/origin.h"
#include "roon/host.h"

namespace kb::cli {

Status ConfigWord(config::Store& store, const Options& options, std::FILE* out) {
  // The origin is stored without trailing slashes, so that is the form that must pass.
  std::string origin = bridge::TrimTrailingSlashes(options.bridge);
  if (auto st = bridge::ValidateOrigin(origin); !st) return st;
  if (!options.roonHost.empty()) {
    if (auto st = roon::ValidateHost(options.roonHost); !st) return st;
  }
  config::Config current = store.Get();
  // A token marks a finished pairing. Saving the same origin again still passes, so the Roon host
  // can be changed while paired.
  if (!current.Token.empty() && bridge::TrimTrailingSlashes(current.BridgeOrigin) != origin) {
    return Error("bridge is already paired; use a new config directory to change origin");
  }
  if (auto st = store.Update([&](config::Config& c) {
        c.BridgeOrigin = origin;
        // An empty roonHost is written too and so clears an earlier host.
        c.Host = options.roonHost;
      });
      !st) {
    return st;
  }
  std::fputs("Configuration saved.\n", out);
  std::fflush(out);
  return {};
}

Status ResetRoonWord(config::Store& store) {
  return store.Update([](config::Config& c) {
    c.CoreID.clear();
    c.RoonToken.clear();
  });
}

}  // namespace kb::cli
