// kb-service: the service stand-in as a program, for the demo and manual runs.
//   kb-service [-port N] [-http] [-dir DIR] [-token TOKEN]...
// Prints the origin (and the CA file to trust with SSL_CERT_FILE) and runs until SIGINT/SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "testing/service/service.h"

int main(int argc, char** argv) {
  kb::testing::ServiceOptions options;
  options.verbose = true;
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
    } else {
      std::fprintf(stderr, "usage: kb-service [-port N] [-http] [-dir DIR] [-token TOKEN]...\n");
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
    int sig = 0;
    sigwait(&signals, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kb-service: %s\n", e.what());
    return 1;
  }
  return 0;
}
