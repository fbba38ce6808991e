#include "cloud/http.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>

#include "base/async.h"

namespace kb::cloud {

namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The only hosts plain HTTP is spoken to; the same names the origin check accepts.
bool loopbackName(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

Error transportError(std::string_view what, const Url& url, const boost::system::error_code& ec) {
  return Error(std::string(what) + " " + url.host + ":" + url.port + ": " + ec.message());
}

template <class Stream>
asio::awaitable<Result<Response>> talk(Stream& stream, const Url& url, const Request& req, std::size_t maxBody,
                                       const HttpClient::BodyLimit& limit) {
  http::request<http::string_body> out;
  out.method_string(req.method);
  out.target(url.target);
  out.version(11);
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.explicitPort) host += ":" + url.port;
  out.set(http::field::host, host);
  for (const auto& [name, value] : req.headers.fields()) out.insert(name, value);
  out.set(http::field::connection, "close");
  out.body() = req.body;
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") out.prepare_payload();

  auto [wec, written] = co_await http::async_write(stream, out, kTuple);
  if (wec) co_return transportError("write", url, wec);

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(boost::none);  // the limit depends on the status, set below
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  if (hec) co_return transportError("read", url, hec);

  Response res;
  res.status = parser.get().result_int();
  for (const auto& field : parser.get()) res.headers.add(field.name_string(), field.value());
  std::size_t bodyLimit = limit ? std::min(maxBody, limit(res.status)) : maxBody;
  if (parser.content_length() && *parser.content_length() > bodyLimit) {
    res.bodyError = Error("response body too large");
    co_return res;
  }
  parser.body_limit(bodyLimit);
  auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kTuple);
  res.body = std::move(parser.get().body());
  if (bec == http::error::body_limit) {
    res.bodyError = Error("response body too large");
  } else if (bec) {
    res.bodyError = transportError("read body", url, bec);
  }
  co_return res;
}

asio::awaitable<Result<Response>> exchange(const Url& url, const Request& req, std::size_t maxBody,
                                           const HttpClient::BodyLimit& limit) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(url.host, url.port, kTuple);
  if (rec) co_return transportError("resolve", url, rec);
  tcp::socket socket(ex);
  auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
  if (cec) co_return transportError("connect", url, cec);

  if (url.scheme == "http") co_return co_await talk(socket, url, req, maxBody, limit);

  ssl::context tls(ssl::context::tls_client);
  boost::system::error_code ec;
  tls.set_default_verify_paths(ec);  // honours SSL_CERT_FILE and SSL_CERT_DIR
  if (ec) co_return Error("cannot load trusted certificates: " + ec.message());
  tls.set_verify_mode(ssl::verify_peer);
  ssl::stream<tcp::socket> stream(std::move(socket), tls);
  boost::system::error_code addrEc;
  asio::ip::make_address(url.host, addrEc);
  if (addrEc && !SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str())) {
    co_return Error("cannot set TLS server name");
  }
  stream.set_verify_callback(ssl::host_name_verification(url.host));
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
  if (hec) co_return transportError("tls handshake", url, hec);
  co_return co_await talk(stream, url, req, maxBody, limit);
}

}  // namespace

void Headers::set(std::string_view name, std::string_view value) {
  std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

std::string Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (equalFold(n, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return equalFold(f.first, name); });
}

Result<Url> ParseUrl(std::string_view s) {
  const Error bad("invalid URL");
  for (char c : s) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return bad;
  }
  std::size_t colon = s.find("://");
  if (colon == std::string_view::npos) return bad;
  Url u;
  for (char c : s.substr(0, colon)) u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (u.scheme != "https" && u.scheme != "http") return Error("unsupported URL scheme");
  std::string_view rest = s.substr(colon + 3);
  if (rest.find('#') != std::string_view::npos) return bad;
  std::size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return bad;
  std::string_view port;
  if (authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad;
    u.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad;
      port = after.substr(1);
    }
  } else {
    std::size_t c = authority.rfind(':');
    u.host = authority.substr(0, c);
    if (c != std::string_view::npos) port = authority.substr(c + 1);
  }
  if (u.host.empty()) return bad;
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(port)) > 65535 || std::stoi(std::string(port)) == 0) {
      return bad;
    }
    u.port = port;
    u.explicitPort = true;
  } else {
    u.port = u.scheme == "https" ? "443" : "80";
  }
  u.target = target.empty() || target.front() == '?' ? "/" + std::string(target) : std::string(target);
  u.path = u.target.substr(0, u.target.find('?'));
  return u;
}

asio::awaitable<Result<Response>> HttpClient::Send(const Request& req, BodyLimit limit) const {
  if (!req.ctx) co_return Error("request without context");
  auto url = ParseUrl(req.url);
  if (!url) co_return url.error();
  if (url->scheme == "http" && !loopbackName(url->host)) {
    co_return Error("plain HTTP is only allowed to loopback hosts");
  }
  co_return co_await WithContext<Response>(
      req.ctx, WithTimeout<Response>(options_.timeout, exchange(*url, req, options_.maxBody, limit),
                                     Error("http request timed out")));
}

}  // namespace kb::cloud
