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
//   init-fails     answers "initialize" with ok false and the code "cannot_unlock_config"
// Every line received is appended to DIR/received.log as "type id". Without a mode it exits with status 2.
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>
#include <iostream>
#include <string>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "-config-dir" || std::string(argv[3]) != "desktop") return 2;
  const std::string dir = argv[2];
  std::string mode;
  std::ifstream(dir + "/standin.mode") >> mode;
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
      if (mode == "init-fails") {
        result(id, {{"ok", false}, {"code", "cannot_unlock_config"}});
        continue;
      }
      result(id, {{"ok", true}});
      if (mode == "answer-exit") return 0;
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
