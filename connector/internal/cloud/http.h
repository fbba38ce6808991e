// The HTTPS client every request to the service goes through. Beast stays inside http.cpp.
//
// Peers are verified against the system trust store (which honours SSL_CERT_FILE), with SNI
// and host-name checks. Plain http:// is only spoken to loopback names. No proxy is used and
// redirects are never followed: a 3xx arrives as a plain answer. Connections are kept alive.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kb::cloud {

// Header fields in the order given; names compare without regard to letter case.
class Headers {
 public:
  // Replaces every field of that name.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  // The first value of that name, or "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A parsed request URL.
struct Url {
  std::string scheme;  // "https" or "http", lower case
  std::string host;    // without brackets
  std::string port;    // always set ("443" / "80" by default)
  std::string target;  // path and query, at least "/"
  std::string path;    // path alone
  bool explicitPort = false;
};

// Refuses a header name that is empty or holds CR, LF, NUL, ':' or white space, and a value that
// holds CR, LF or NUL; Send refuses such a request before anything goes out.
Status CheckHeaders(const Headers& headers);

// Accepts absolute http(s) URLs without user information or fragment.
Result<Url> ParseUrl(std::string_view url);

struct Request {
  Context::Ptr ctx;  // cancellation, deadline and the carried cloud client
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  // Set when the body could not be read completely: too large, connection lost, time-out.
  // The status and headers are still valid then.
  std::optional<Error> bodyError;
};

struct HttpOptions {
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(15);  // whole exchange
  std::size_t maxBody = 1 << 20;                                           // largest body read
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {}) : options_(options) {}

  // Largest body to read for a status; the smaller of this and maxBody applies.
  using BodyLimit = std::function<std::size_t(int status)>;

  // Sends one request, on a connection kept open from an earlier request to the same origin when
  // there is one (connections are kept per I/O context, at most 30 s idle). Errors: the request's context ending ("context
  // canceled" / "context deadline exceeded"), "http request timed out", or a transport error.
  boost::asio::awaitable<Result<Response>> Send(const Request& request, BodyLimit limit = {}) const;

  const HttpOptions& options() const { return options_; }

 private:
  HttpOptions options_;
};

}  // namespace kb::cloud
