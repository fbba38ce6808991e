// A misbehaving stand-in for the connector's desktop mode, for what the real one never does. Started as
// `standin_connector -config-dir DIR desktop`; the behaviour is the first word of DIR/standin.mode:
//   good           answers every request; "status" data holds its arguments and environment; after
//                  "initialize" also sends a reply to an unknown id, a "status" line and a "nativeCommand"
//   quiet          answers "initialize" only
//   silent         answers nothing
//   answer-exit    answers "initialize", then exits at once
//   exit-early     exits before reading anything
//   broken         answers "initialize", then answers the next request with a line that is not JSON
//   oversized      answers "initialize", then answers the next request with a line of 300,000 bytes
//   ignore-term    ignores SIGTERM and the end of its input; answers every request
//   init-fails     answers "initialize" with ok false and the code "cannot_unlock_config"; with a second word,
//                  only when the "storageKey" differs from it (the key its settings are sealed with)
//   fork-and-flood answers "initialize" and forks a child that writes "status" lines to the shared output as fast
//                  as it can (for at most 30 s, then it lingers for another 60 s); the child's id goes to
//                  DIR/grandchild.pid. A second word in the mode file: "exit" (the stand-in exits once the child
//                  writes), "stay" (it stays and answers requests) or "escape" (as "exit", and the child leaves
//                  the process group first). The child ignores SIGPIPE; when a write fails it lingers, except
//                  the one that escaped, which then ends.
//   stop-reading   answers "initialize", then never reads again and sends "nativeCommand" lines whose
//                  "generation" is 200,000 bytes long, as fast as they are taken
//   flood          answers "initialize", then writes "status" lines to its output and text to its diagnostics as
//                  fast as it can, never reading again; DIR/diagnostics.count holds the diagnostics bytes written.
//                  A second word "output" or "diagnostics" floods only that one.
// Every line received is appended to DIR/received.log as "type id". Without a mode it exits with status 2.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

void writeLine(const std::string& line) {
  std::string bytes = line + "\n";
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(1, data, left);
    if (n <= 0) _exit(3);
    data += n;
    left -= size_t(n);
  }
}

void result(const std::string& id, boost::json::object payload) {
  boost::json::object line{{"v", 1}, {"id", id}, {"type", "result"}, {"payload", std::move(payload)}};
  writeLine(boost::json::serialize(line));
}

std::string statusLine(long n) {
  return R"({"v":1,"id":"s","type":"status","payload":{"n":)" + std::to_string(n) + "}}\n";
}

bool writeAll(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

double seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Forks the flooding child; returns in the parent once the child has written, after recording its id.
void forkAndFlood(const std::string& dir, bool escape) {
  int ready[2];
  if (pipe(ready) != 0) _exit(5);
  const pid_t child = fork();
  if (child < 0) _exit(5);
  if (child == 0) {
    if (escape) setpgid(0, 0);
    signal(SIGPIPE, SIG_IGN);
    // A large pipe, filled a megabyte at a time, so the reader never finds it empty.
    fcntl(1, F_SETPIPE_SZ, 1 << 20);
    std::string block;
    for (long n = 0; block.size() < (1 << 20); ++n) block += statusLine(n);
    const double start = seconds();
    for (bool first = true; seconds() - start < 30; first = false) {
      if (!writeAll(1, block)) {
        if (escape) _exit(0);
        break;  // left behind: nothing but a signal ends it
      }
      if (first) (void)!::write(ready[1], "x", 1);
    }
    sleep(60);
    _exit(0);
  }
  char byte;
  (void)!::read(ready[0], &byte, 1);
  std::ofstream(dir + "/grandchild.pid") << child << std::endl;
}

void floodDiagnostics(const std::string& dir) {
  const std::string text(4096, 'e');
  for (long total = 0;;) {
    if (!writeAll(2, text)) return;
    total += long(text.size());
    if (total % (64 * 1024) == 0) std::ofstream(dir + "/diagnostics.count") << total << std::endl;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "-config-dir" || std::string(argv[3]) != "desktop") return 2;
  const std::string dir = argv[2];
  std::string mode, variant;
  std::ifstream(dir + "/standin.mode") >> mode >> variant;
  if (mode.empty()) return 2;
  if (mode == "exit-early") return 1;
  if (mode == "ignore-term") signal(SIGTERM, SIG_IGN);

  boost::json::array arguments, environment;
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
  for (char** variable = environ; *variable; ++variable) environment.emplace_back(*variable);

  std::ofstream log(dir + "/received.log", std::ios::app);
  std::string line;
  while (std::getline(std::cin, line)) {
    boost::system::error_code error;
    boost::json::value request = boost::json::parse(line, error);
    if (error || !request.is_object()) return 4;
    const std::string id(request.at("id").as_string());
    const std::string type(request.at("type").as_string());
    log << type << ' ' << id << std::endl;

    if (mode == "silent") continue;
    if (type == "initialize") {
      if (mode == "init-fails" && (variant.empty() || request.at("payload").at("storageKey").as_string() != variant)) {
        result(id, {{"ok", false}, {"code", "cannot_unlock_config"}});
        continue;
      }
      result(id, {{"ok", true}});
      if (mode == "answer-exit") return 0;
      if (mode == "fork-and-flood") {
        forkAndFlood(dir, variant == "escape");
        if (variant != "stay") return 0;
      }
      if (mode == "stop-reading") {
        const std::string generation(200000, 'g');
        for (long i = 0;; ++i) {
          writeLine(R"({"v":1,"id":"cmd-)" + std::to_string(i) +
                    R"(","type":"nativeCommand","payload":{"generation":")" + generation + R"("}})");
        }
      }
      if (mode == "flood") {
        if (variant != "output") std::thread(floodDiagnostics, dir).detach();
        if (variant == "diagnostics") {
          for (;;) pause();
        }
        for (long n = 0;; ++n) {
          if (!writeAll(1, statusLine(n))) return 0;
        }
      }
      if (mode == "good") {
        result("not-pending", {{"ok", true}});
        writeLine(R"({"v":1,"id":"s1","type":"status","payload":{"pushed":true}})");
        writeLine(R"({"v":1,"id":"cmd-1","type":"nativeCommand","payload":{"action":"favorite","value":true}})");
      }
      continue;
    }
    if (mode == "quiet" || mode == "init-fails") continue;
    // Garbage comes in answer to the first "status", which is only sent once "initialize" has been handled.
    if (mode == "broken") writeLine("{\"v\":1,\"id\":\"" + id + "\",\"type\":\"result\",\"payload\":");
    if (mode == "oversized") writeLine(std::string(300000, ' '));
    if (mode == "broken" || mode == "oversized") continue;
    if (type == "status") {
      result(id, {{"ok", true}, {"data", {{"arguments", arguments}, {"environment", environment}}}});
    } else {
      result(id, {{"ok", true}});
    }
  }
  if (mode == "ignore-term") {
    for (;;) pause();
  }
  return 0;
}
