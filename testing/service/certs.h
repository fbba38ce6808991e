// A throw-away CA and a server certificate signed by it.
#pragma once

#include <string>

namespace kb::testing {

struct TestCertificates {
  std::string caPem;       // the CA certificate clients trust
  std::string serverPem;   // the server certificate, signed by the CA
  std::string keyPem;      // the server's private key
  std::string caHashName;  // the CA's name in a hashed certificate directory: subject hash, ".0"
};

// Throws std::runtime_error when OpenSSL fails.
// names: subjectAltName entries, e.g. "DNS:localhost,IP:127.0.0.1".
TestCertificates MakeTestCertificates(const std::string& names);

}  // namespace kb::testing
