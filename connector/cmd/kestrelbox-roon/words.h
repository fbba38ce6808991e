// The words that only edit the stored settings.
#pragma once

#include "base/error.h"
#include "config/store.h"
#include "options.h"

namespace kb::cli {

constexpr const char* kUsage =
    "usage: kestrelbox-roon [-config-dir DIR] [-bridge https://host] [-roon-host host:port] "
    "config|pair|serve|reset-roon";

// Stores the bridge origin and Roon host; prints "Configuration saved." on success.
Status ConfigWord(config::Store& store, const Options& options, std::FILE* out);
// Forgets the Roon Core binding.
Status ResetRoonWord(config::Store& store);

}  // namespace kb::cli
