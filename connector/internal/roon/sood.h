// SOOD: the UDP discovery packets of Roon Cores.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace kb::roon {

inline constexpr std::string_view kRoonServiceID = "00720724-5143-4a9b-abac-0e50cba674bb";

// A reply's properties; fails with "invalid SOOD packet" for every malformed input.
Result<std::map<std::string, std::string>> parseSOOD(std::string_view packet);

// A fresh version-4 UUID in its 8-4-4-4-12 text form.
Result<std::string> newTransactionID(const RandomSource& random);

// The query packet for the Roon service with the given transaction id.
std::string soodQuery(std::string_view tid);

// Appends one property; a missing value is written with the 0xFFFF length.
void appendSOODProperty(std::string& packet, std::string_view key, const std::string* value);

}  // namespace kb::roon
