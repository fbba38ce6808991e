// File helpers of the state directory: owner-only checks, bounded reads, atomic replace.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace kb::config {

// Creates dir and missing parents with mode 0700; an existing directory (or a link to one) is fine.
Status mkdirAll(const std::string& dir);

// Looks at path without following links and applies the owner-only file rule (mode and owner);
// st receives the result.
Status lstatPrivateFile(const std::string& path, struct stat& st);

// The owner rule of the directory: it must belong to the effective user.
Status checkDirectoryOwner(const struct stat& st);

// Reads a regular owner-only file of ours without following a final link and without waiting
// on a FIFO swapped in; more than limit bytes fails with tooLarge.
Result<std::string> readBounded(const std::string& path, std::size_t limit, const char* tooLarge);

// Writes bytes to a fresh "<dir>/<prefix><random>" file (exclusive, 0600), flushes, closes and
// renames it over target. On failure the temporary file is removed and the first error returned.
Status replaceFile(const std::string& target, std::string_view prefix, std::string_view bytes,
                   const RandomSource& random);

std::string dirOf(const std::string& path);

}  // namespace kb::config
