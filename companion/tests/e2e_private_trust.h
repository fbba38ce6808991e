// Lets the real connector trust a test CA without changing its environment or the machine: the
// calling process moves into a mount namespace of its own (no propagation back to the host) and
// the system certificate directory is bind-mounted over, inside that namespace only, by one that
// holds a copy of the bundle plus the test CA. Children started afterwards inherit the namespace.
#pragma once

#include <string>

namespace kb::companion::testing {

inline constexpr const char* kSystemCertificates = "/etc/ssl/certs";
inline constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// Enters a private mount namespace. Call before any thread is started. Empty on success, else why
// it is not permitted here.
std::string enterPrivateMountNamespace();

// Replaces the system certificate directory, in this namespace, by one whose bundle also holds the
// PEM in `caFile`; it is written below `scratchDirectory`. Empty on success, else what failed.
std::string trustInThisNamespace(const std::string& caFile, const std::string& scratchDirectory);

}  // namespace kb::companion::testing
