// Log lines on standard error: "YYYY/MM/DD HH:MM:SS message" in local time.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace kb {

void Log(std::string_view message);

// Formats the prefix for a Unix time in local time; exposed for tests.
std::string LogPrefix(std::time_t t);

// Replaces where whole lines go (default: one write(2) to stderr); for tests. Returns the old sink.
using LogSink = std::function<void(std::string_view line)>;
LogSink SetLogSink(LogSink sink);

}  // namespace kb
