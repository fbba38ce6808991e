// Names of the temporary files the store writes and renames into place, and their clean-up.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kb::config {

inline constexpr std::string_view kConfigTempPrefix = ".config-";
inline constexpr std::string_view kStateTempPrefix = ".scrobbling-";
// The random part: 8 bytes as lower-case hex.
inline constexpr std::size_t kTempSuffixLength = 16;

// True for exactly "<one of the prefixes><16 lower-case hex digits>".
bool IsTempName(std::string_view name);

// Removes the temporary files a killed write left in dir: regular files owned by this user whose
// names pass IsTempName, nothing else. Only safe while holding the directory lock, when no write of
// ours can be running. Returns how many were removed.
std::size_t RemoveStaleTemps(const std::string& dir);

}  // namespace kb::config
