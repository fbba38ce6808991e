// The certificates the HTTPS client trusts: the system's, or those SSL_CERT_FILE and SSL_CERT_DIR name.
#pragma once

#include <openssl/types.h>

#include "base/error.h"

namespace kb::cloud {

// Gives ctx the trust set_default_verify_paths would, without parsing the system's whole bundle up front
// (over a megabyte of heap for its ~140 CAs): certificates are looked up by subject in the hashed
// directory (SSL_CERT_DIR, else OpenSSL's default) when a handshake needs one. The bundle file is read
// whole only where SSL_CERT_FILE names it, or where the directory holds no hashed certificates.
kb::Status UseTrustedCertificates(SSL_CTX* ctx);

}  // namespace kb::cloud
