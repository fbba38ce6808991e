// The connector the benchmarks run, the directory it serves from and the trust it is given.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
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

// Puts the CA in caFile into dir under its subject-hash name, the layout of the system's
// certificate directory, so that SSL_CERT_DIR=dir trusts it while the connector otherwise
// keeps the system's trust settings, as it does when the companion starts it.
inline void HashedTrustDir(const std::string& caFile, const std::string& dir) {
  std::FILE* f = std::fopen(caFile.c_str(), "r");
  X509* ca = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  if (!ca) std::abort();
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
  X509_free(ca);
  std::ifstream in(caFile, std::ios::binary);
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out << in.rdbuf();
  if (!out) std::abort();
}

}  // namespace kb::bench
