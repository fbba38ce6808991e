// Lets the real connector trust a test CA without changing its environment or the machine: the
// calling process moves into a mount namespace of its own (no propagation back to the host) and
// the system CA bundle is bind-mounted over, inside that namespace only, by a copy that adds the
// test CA. Children started afterwards inherit the namespace.
#pragma once

#include <string>

namespace kb::companion::testing {

inline constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// Enters a private mount namespace. Call before any thread is started. Empty on success, else why
// it is not permitted here.
std::string enterPrivateMountNamespace();

// Replaces the system bundle, in this namespace, by one that also holds the PEM in `caFile`; the
// copy is written to `scratchDirectory`. Empty on success, else what failed.
std::string trustInThisNamespace(const std::string& caFile, const std::string& scratchDirectory);

}  // namespace kb::companion::testing
