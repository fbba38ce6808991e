// A stand-in for the KestrelBox service on 127.0.0.1: HTTPS with a CA made at start (or plain
// HTTP), default answers for every endpoint the connector uses, answers scriptable per path,
// and a log of every request. It runs on a thread of its own; every method is thread-safe.
//
// Default answers (token endpoints want "Authorization: Bearer <token>" with a token that a
// claim issued or addToken added, else 401 {"code":"unauthorized"}):
//   POST /api/connectors/roon/claim         {"connectorId":"connector-N","token":"token-N-..."}
//   GET  /api/connectors/status             {"status":"ready"}
//   POST /api/connectors/roon/snapshot      {"enabledZoneIds":[every posted zone "id"]}
//   POST /api/connectors/roon/artwork       204
//   GET  /api/connectors/scrobbling         {"binding":"","enabled":false,"status":"ready"}
//   POST /api/connectors/scrobbling/now-playing  {}
//   POST /api/connectors/scrobbling/plays   {"results":[{"playId":...,"status":"accepted"}...]}
//   POST /api/connectors/native/commands    {"command":null}
//   POST /api/connectors/native/result      204
//   anything else                           404 {"code":"not_found"}
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kb::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One scripted answer.
struct Answer {
  int status = 200;
  std::string body;
  HeaderList headers;                  // e.g. {"Retry-After", "120"}, {"Location", "..."}
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool drop = false;                   // close the connection instead of answering

  static Answer Json(int status, std::string body) { return Answer{status, std::move(body), {}}; }
  static Answer Dropped() { return Answer{.drop = true}; }
};

struct LoggedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  HeaderList headers;
  std::string body;
  int connection = 0;  // which accepted connection carried it: 1, 2, … in order of acceptance
  // The first value of a header (names compare without regard to case), "" when absent.
  std::string header(std::string_view name) const;
};

struct ServiceOptions {
  bool tls = true;
  unsigned short port = 0;  // 0: any free port
  std::string dir;          // where ca.pem and certs/ go; empty: a fresh temporary directory
  bool verbose = false;     // one line per request on standard error
  // Names the server certificate is valid for.
  std::string certNames = "DNS:localhost,IP:127.0.0.1,IP:::1";
};

class Service {
 public:
  // Starts listening on 127.0.0.1; throws std::runtime_error when it cannot.
  explicit Service(ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  unsigned short port() const;
  std::string origin() const;  // "https://127.0.0.1:PORT" or "http://127.0.0.1:PORT"
  // PEM of the CA that signed the server certificate; empty for plain HTTP.
  std::string caFile() const;
  // A directory holding only that CA, under its subject-hash name as in the system's certificate
  // directory (for SSL_CERT_DIR); empty for plain HTTP.
  std::string caDir() const;

  // Answers for a path, used once each in order; then the default answers resume.
  void script(const std::string& path, std::vector<Answer> answers);
  // An answer for every request to a path until clear().
  void always(const std::string& path, Answer answer);
  void clear(const std::string& path);
  void addToken(const std::string& token);

  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests(std::string_view path) const;
  // The requests logged after the first `first` ones.
  std::vector<LoggedRequest> requestsSince(std::size_t first) const;

  // Ends every open connection, as a server's idle time-out would; new ones are still accepted.
  void closeConnections();

  // Stops accepting and closes every connection; the destructor calls it.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kb::testing
