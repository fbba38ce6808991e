#include "e2e_private_trust.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kb::companion::testing {
namespace {

std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string readAll(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  *ok = in.good() || in.eof();
  return out.str();
}

}  // namespace

std::string enterPrivateMountNamespace() {
  if (unshare(CLONE_NEWNS) != 0) return failure("unshare(CLONE_NEWNS)");
  // Nothing mounted from here on may reach the host's namespace.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failure("making / private");
  return {};
}

std::string trustInThisNamespace(const std::string& caFile, const std::string& scratchDirectory) {
  bool ok = false;
  const std::string system = readAll(kSystemBundle, &ok);
  if (!ok || system.empty()) return std::string("cannot read ") + kSystemBundle;
  const std::string ca = readAll(caFile, &ok);
  if (!ok || ca.empty()) return "cannot read " + caFile;
  // The whole certificate directory is replaced, not just its bundle: with hashed names beside it, the
  // connector looks certificates up by those names and never reads the bundle.
  const std::string certs = scratchDirectory + "/certs";
  if (mkdir(certs.c_str(), 0755) != 0 && errno != EEXIST) return failure("making the certificate directory");
  const std::string bundle = certs + "/ca-certificates.crt";
  {
    std::ofstream out(bundle, std::ios::binary | std::ios::trunc);
    out << system;
    if (!system.empty() && system.back() != '\n') out << '\n';
    out << ca;
    if (!out.good()) return "cannot write " + bundle;
  }
  if (mount(certs.c_str(), kSystemCertificates, nullptr, MS_BIND, nullptr) != 0)
    return failure("bind-mounting the certificate directory");
  return {};
}

}  // namespace kb::companion::testing
