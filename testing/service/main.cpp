// kb-service: the service stand-in as a program, for the demo and manual runs.
//   kb-service [-port N] [-http] [-dir DIR] [-token TOKEN]... [-summary]
// Prints the origin (and the CA file to trust with SSL_CERT_FILE) and runs until SIGINT/SIGTERM.
// Every request is logged on standard error; -summary shows what snapshots and covers carry
// instead of bare request lines.
#include <boost/json.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <string>

#include "testing/service/service.h"

namespace {

std::string text(const boost::json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// One line per request: a snapshot's zones, a cover's zone and size.
std::string summary(const kb::testing::LoggedRequest& r) {
  if (r.path == "/api/connectors/roon/artwork") {
    return "cover    " + r.header("X-Zone-Id") + " for snapshot " + r.header("X-Snapshot-Sequence") + ": " +
           std::to_string(r.body.size()) + " bytes " + r.header("Content-Type");
  }
  if (r.path != "/api/connectors/roon/snapshot") return "request  " + r.method + " " + r.target;
  boost::system::error_code ec;
  auto body = boost::json::parse(r.body, ec);
  if (ec || !body.is_object()) return "snapshot (not JSON) " + std::to_string(r.body.size()) + " bytes";
  const auto& o = body.as_object();
  std::string line = "snapshot " + (o.contains("sequence") ? boost::json::serialize(o.at("sequence")) : "?") + ":";
  auto* zones = o.if_contains("zones");
  if (!zones || !zones->is_array() || zones->as_array().empty()) return line + " no zones";
  for (const auto& z : zones->as_array()) {
    if (!z.is_object()) continue;
    const auto& zo = z.as_object();
    line += "\n           " + text(zo, "name") + " [" + text(zo, "state") + "]";
    auto* track = zo.if_contains("track");
    if (track && track->is_object()) {
      line += " " + text(track->as_object(), "name") + " · " + text(track->as_object(), "artist");
    }
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  kb::testing::ServiceOptions options;
  options.verbose = true;
  bool summarize = false;
  std::vector<std::string> tokens;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "-http") {
      options.tls = false;
    } else if (arg == "-port" && hasValue) {
      options.port = static_cast<unsigned short>(std::stoi(argv[++i]));
    } else if (arg == "-dir" && hasValue) {
      options.dir = argv[++i];
    } else if (arg == "-token" && hasValue) {
      tokens.push_back(argv[++i]);
    } else if (arg == "-summary") {
      summarize = true;
      options.verbose = false;
    } else {
      std::fprintf(stderr, "usage: kb-service [-port N] [-http] [-dir DIR] [-token TOKEN]... [-summary]\n");
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the service thread inherits the mask
  try {
    kb::testing::Service service(options);
    for (const auto& t : tokens) service.addToken(t);
    std::printf("origin %s\n", service.origin().c_str());
    if (!service.caFile().empty()) std::printf("ca %s\n", service.caFile().c_str());
    std::fflush(stdout);
    if (!summarize) {
      int sig = 0;
      sigwait(&signals, &sig);
    } else {
      const timespec tick{0, 100'000'000};
      for (std::size_t shown = 0;;) {
        int sig = sigtimedwait(&signals, nullptr, &tick);
        for (const auto& r : service.requestsSince(shown)) {
          std::cerr << "service: " << summary(r) << std::endl;
          ++shown;
        }
        if (sig > 0) break;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kb-service: %s\n", e.what());
    return 1;
  }
  return 0;
}
