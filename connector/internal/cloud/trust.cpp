#include "cloud/trust.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace kb::cloud {

namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// "0123abcd.0": the name the hashed lookup opens for a subject.
bool hashedName(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i == 8) continue;
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (i < 8 ? !std::isxdigit(c) : !std::isdigit(c)) return false;
  }
  return true;
}

// Whether any directory of the list (':'-separated, as OpenSSL reads it) holds a hashed certificate.
bool hasHashedCertificates(const std::string& dirs) {
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    std::unique_ptr<DIR, int (*)(DIR*)> d(dir.empty() ? nullptr : ::opendir(dir.c_str()), ::closedir);
    if (!d) continue;
    while (const dirent* e = ::readdir(d.get())) {
      if (hashedName(e->d_name)) return true;
    }
  }
  return false;
}

}  // namespace

kb::Status UseTrustedCertificates(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  // Load failures are not errors here, as with set_default_verify_paths: a certificate that cannot
  // be found fails its handshake's verification.
  X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (!dir) return Error("cannot load trusted certificates");
  X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);  // SSL_CERT_DIR, else the default
  const bool namedFile = !envOr(X509_get_default_cert_file_env(), "").empty();
  if (namedFile || !hasHashedCertificates(envOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir()))) {
    X509_LOOKUP* file = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    if (!file) return Error("cannot load trusted certificates");
    X509_LOOKUP_load_file(file, nullptr, X509_FILETYPE_DEFAULT);  // SSL_CERT_FILE, else the default
  }
  ERR_clear_error();
  return {};
}

}  // namespace kb::cloud
