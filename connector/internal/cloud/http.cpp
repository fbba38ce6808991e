#include "cloud/http.h"

#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/async.h"
#include "cloud/trust.h"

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

// What one exchange on a connection came to.
struct Talk {
  Result<Response> result = Error("no answer");
  bool reusable = false;  // the answer was read whole and the peer keeps the connection open
};

template <class Stream>
asio::awaitable<Talk> talk(Stream& stream, const Url& url, const Request& req, std::size_t maxBody,
                           const HttpClient::BodyLimit& limit) {
  http::request<http::string_body> out;
  out.method_string(req.method);
  out.target(url.target);
  out.version(11);
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.explicitPort) host += ":" + url.port;
  out.set(http::field::host, host);
  for (const auto& [name, value] : req.headers.fields()) out.insert(name, value);
  out.body() = req.body;
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") out.prepare_payload();

  Talk t;
  auto [wec, written] = co_await http::async_write(stream, out, kTuple);
  if (wec) {
    t.result = transportError("write", url, wec);
    co_return t;
  }

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(boost::none);  // the limit depends on the status, set below
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  if (hec) {
    t.result = transportError("read", url, hec);
    co_return t;
  }

  Response res;
  res.status = parser.get().result_int();
  for (const auto& field : parser.get()) res.headers.add(field.name_string(), field.value());
  std::size_t bodyLimit = limit ? std::min(maxBody, limit(res.status)) : maxBody;
  if (parser.content_length() && *parser.content_length() > bodyLimit) {
    res.bodyError = Error("response body too large");
    t.result = std::move(res);
    co_return t;
  }
  parser.body_limit(bodyLimit);
  auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kTuple);
  res.body = std::move(parser.get().body());
  if (bec == http::error::body_limit) {
    res.bodyError = Error("response body too large");
  } else if (bec) {
    res.bodyError = transportError("read body", url, bec);
  }
  t.reusable = !bec && parser.is_done() && parser.keep_alive() && buffer.size() == 0;
  t.result = std::move(res);
  co_return t;
}

// An open connection to one origin: plain TCP for loopback http, TLS otherwise.
struct Connection {
  std::string key;
  std::unique_ptr<tcp::socket> plain;
  std::unique_ptr<ssl::stream<tcp::socket>> tls;
  std::shared_ptr<ssl::context> tlsContext;
  std::chrono::steady_clock::time_point idleSince;
  std::uint64_t watch = 0;  // which idle period the pool's watch belongs to

  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
};

// Connections kept open between requests, so that a snapshot every second costs no new TLS handshake.
// One pool per I/O context: its sockets belong to that context and must not outlive it.
class Pool : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit Pool(asio::execution_context& owner) : service(owner) {}

  // The newest idle connection for key that the peer has not closed meanwhile.
  std::unique_ptr<Connection> take(const std::string& key) {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    std::erase_if(idle_, [&](const auto& c) { return now - c->idleSince > kMaxIdle; });
    for (auto it = idle_.rbegin(); it != idle_.rend();) {
      if ((*it)->key != key) {
        ++it;
        continue;
      }
      auto conn = std::move(*it);
      it = std::make_reverse_iterator(idle_.erase(std::next(it).base()));
      // The watch may not have seen a close that has just arrived: only the connection about to
      // carry the request is asked, not every idle one.
      pollfd p{conn->socket().native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 0) != 0) continue;
      // Ends the watch; its handler then finds no idle connection of this period.
      boost::system::error_code ignored;
      conn->socket().cancel(ignored);
      conn->watch = 0;
      return conn;
    }
    return nullptr;
  }

  void keep(std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mu_);
    conn->idleSince = std::chrono::steady_clock::now();
    auto sameKey = [&](const auto& c) { return c->key == conn->key; };
    if (std::count_if(idle_.begin(), idle_.end(), sameKey) >= kMaxIdlePerOrigin) {
      idle_.erase(std::find_if(idle_.begin(), idle_.end(), sameKey));
    }
    conn->watch = ++lastWatch_;
    watch(*conn);
    idle_.push_back(std::move(conn));
  }

  // One TLS context while the trust settings stay the same: loading the trust store is costly.
  Result<std::shared_ptr<ssl::context>> tlsContext(const std::string& trust) {
    std::lock_guard lock(mu_);
    if (tls_ && trust_ == trust) return tls_;
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    if (auto st = UseTrustedCertificates(tls->native_handle()); !st) return st.error();
    tls->set_verify_mode(ssl::verify_peer);
    tls_ = tls;
    trust_ = trust;
    return tls;
  }

 private:
  static constexpr std::ptrdiff_t kMaxIdlePerOrigin = 4;
  static constexpr auto kMaxIdle = std::chrono::seconds(30);

  // Drops an idle connection as soon as its socket turns readable: the peer closed it (or sent
  // something unasked), and either way it cannot carry another request. Without this, a connection
  // the service closed would sit in CLOSE_WAIT until the next request. The wait is not counted as
  // work of the I/O context, so a loop whose own work is done still returns from run().
  void watch(Connection& conn) {
    const auto* target = conn.socket().get_executor().target<asio::io_context::executor_type>();
    if (!target) return;  // take() still checks before reuse
    const asio::io_context::executor_type ex = *target;
    auto readable = [this, ex, period = conn.watch](const boost::system::error_code& ec) {
      // The scheduler counts this handler's end as finished work: give back what was taken below.
      ex.on_work_started();
      if (ec) return;
      std::lock_guard lock(mu_);
      std::erase_if(idle_, [&](const auto& c) { return c->watch == period; });
    };
    conn.socket().async_wait(tcp::socket::wait_read, std::move(readable));
    ex.on_work_finished();
  }

  void shutdown() override {
    std::lock_guard lock(mu_);
    idle_.clear();
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::uint64_t lastWatch_ = 0;
  std::string trust_;
  std::shared_ptr<ssl::context> tls_;
};

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

asio::awaitable<Result<std::unique_ptr<Connection>>> dial(Pool& pool, const Url& url, std::string key,
                                                          std::string trust) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(url.host, url.port, kTuple);
  if (rec) co_return transportError("resolve", url, rec);
  auto conn = std::make_unique<Connection>();
  conn->key = std::move(key);
  conn->plain = std::make_unique<tcp::socket>(ex);
  auto [cec, endpoint] = co_await asio::async_connect(*conn->plain, endpoints, kTuple);
  if (cec) co_return transportError("connect", url, cec);
  if (url.scheme == "http") co_return conn;

  auto tls = pool.tlsContext(trust);
  if (!tls) co_return tls.error();
  conn->tlsContext = *tls;
  conn->tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(*conn->plain), *conn->tlsContext);
  conn->plain.reset();
  boost::system::error_code addrEc;
  asio::ip::make_address(url.host, addrEc);
  if (addrEc && !SSL_set_tlsext_host_name(conn->tls->native_handle(), url.host.c_str())) {
    co_return Error("cannot set TLS server name");
  }
  conn->tls->set_verify_callback(ssl::host_name_verification(url.host));
  auto [hec] = co_await conn->tls->async_handshake(ssl::stream_base::client, kTuple);
  if (hec) co_return transportError("tls handshake", url, hec);
  co_return conn;
}

asio::awaitable<Talk> talkOn(Connection& conn, const Url& url, const Request& req, std::size_t maxBody,
                             const HttpClient::BodyLimit& limit) {
  if (conn.tls) co_return co_await talk(*conn.tls, url, req, maxBody, limit);
  co_return co_await talk(*conn.plain, url, req, maxBody, limit);
}

asio::awaitable<Result<Response>> exchange(const Url& url, const Request& req, std::size_t maxBody,
                                           const HttpClient::BodyLimit& limit) {
  auto ex = co_await asio::this_coro::executor;
  Pool& pool = asio::use_service<Pool>(asio::query(ex, asio::execution::context));
  // A connection is reused only under the trust settings it was verified with.
  std::string trust = envOrEmpty("SSL_CERT_FILE") + '\n' + envOrEmpty("SSL_CERT_DIR");
  std::string key = url.scheme + "://" + url.host + ":" + url.port + "\n" + trust;

  // No request is sent twice: a kept connection that fails fails the request, as a fresh one would.
  // The pool hands out only connections the peer has not closed while they were idle.
  std::unique_ptr<Connection> conn = pool.take(key);
  if (!conn) {
    auto dialed = co_await dial(pool, url, key, trust);
    if (!dialed) co_return dialed.error();
    conn = std::move(*dialed);
  }
  Talk t = co_await talkOn(*conn, url, req, maxBody, limit);
  if (t.reusable) pool.keep(std::move(conn));
  co_return std::move(t.result);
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

Status CheckHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers.fields()) {
    // Beast writes fields verbatim: a line break in a value would start a header of the value's choosing.
    if (name.empty() || name.find_first_of(std::string_view("\r\n\0: \t", 6)) != std::string::npos) {
      return Error("invalid HTTP header name");
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Error("invalid HTTP header value in " + name);
    }
  }
  return {};
}

asio::awaitable<Result<Response>> HttpClient::Send(const Request& req, BodyLimit limit) const {
  if (!req.ctx) co_return Error("request without context");
  if (auto st = CheckHeaders(req.headers); !st) co_return st.error();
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
