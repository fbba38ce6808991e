// Runs a benchmark inside companion/tests/session.sh, so it never sees the user's own bus, players or keyring.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kb::bench {

// Re-executes this program inside a private session (own HOME, XDG folders, session bus) unless already there;
// returns only inside it. The session script's path is KB_SESSION_SCRIPT, set by the build.
inline void RunInPrivateSession(int argc, char** argv) {
  if (std::getenv("KB_SESSION_INNER")) return;
  std::vector<char*> args{const_cast<char*>(KB_SESSION_SCRIPT)};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(KB_SESSION_SCRIPT, args.data());
  std::perror("session.sh");
  std::exit(1);
}

}  // namespace kb::bench
