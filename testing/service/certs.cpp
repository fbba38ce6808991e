/*
 * Makes a fresh P-256 certificate authority and a server certificate signed by it, and returns
 * them as PEM text. MakeTestCertificates generates both keys, calls makeCert first for the CA and
 * then for the server, and serializes the results through memory BIOs. The CA must exist first
 * because the server certificate takes its issuer name and key identifier from it. The CA's
 * private key is not returned and is freed at the end, so nothing more can be signed with it.
 */
#include "testing/service/certs.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace kb::testing {

namespace {

// A deleter with the OpenSSL free function as its template argument, so the unique_ptr types below
// release their objects also when check() throws.
template <auto F>
struct Free {
  template <class T>
  void operator()(T* p) const {
    F(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// issuer == nullptr makes a self-signed certificate.
Cert makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, const std::string& names) {
  Cert cert(X509_new());
  check(cert != nullptr, "new");
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the serial below 2^63, so it fits in eight bytes as a positive
  // number.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Validity starts an hour in the past, so a clock that lags a little still accepts the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // "hash" is computed from the public key, which therefore has to be set already. The CA needs
  // this extension before it issues, because "keyid:always" below copies the identifier from the
  // issuer.
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) {
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // names is used in this branch alone; the CA gets no alternative names.
    addExtension(cert.get(), signer, NID_subject_alt_name, names.c_str());
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // Signing comes last because the signature covers all fields and extensions above. X509_sign
  // returns the signature's length, or 0 on failure.
  check(X509_sign(cert.get(), issuer ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string drain(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's own memory, so it is copied before the caller's Bio frees it.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string certPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  return drain(bio.get());
}

std::string keyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  return drain(bio.get());
}

}  // namespace

TestCertificates MakeTestCertificates(const std::string& names) {
  Key caKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  check(caKey && serverKey, "key");
  Cert ca = makeCert(caKey.get(), "KestrelBox test CA", nullptr, nullptr, names);
  Cert server = makeCert(serverKey.get(), "kestrelbox test service", ca.get(), caKey.get(), names);
  char hashName[16];
  // OpenSSL looks up a CA in a certificate directory by this file name: eight hex digits and ".0",
  // which is 11 bytes with the terminator.
  std::snprintf(hashName, sizeof hashName, "%08lx.0", X509_subject_name_hash(ca.get()));
  return {certPem(ca.get()), certPem(server.get()), keyPem(serverKey.get()), hashName};
}

}  // namespace kb::testing
