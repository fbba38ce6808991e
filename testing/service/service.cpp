#include "testing/service/service.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <cctype>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "testing/service/certs.h"

namespace kb::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
namespace bjson = boost::json;
using asio::ip::tcp;

namespace {

// With this token an operation returns its error code in a tuple instead of throwing, so each
// session can end quietly on a failed read or write.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The sizes are compared first so std::equal cannot run past the end of b. The casts matter
// because tolower is undefined for negative char values.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string makeTempDir() {
  // mkdtemp replaces the six X characters in place, so the path has to be a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "kb-service-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("service: cannot create a temporary directory");
  return tmpl;
}

Answer json(int status, const bjson::value& body) { return Answer::Json(status, bjson::serialize(body)); }

// Malformed JSON gives nullopt, which the endpoints turn into a 400 answer.
std::optional<bjson::value> parse(std::string_view body) {
  boost::system::error_code ec;
  bjson::value v = bjson::parse(body, ec);
  if (ec) return std::nullopt;
  return v;
}

}  // namespace

// Names compare without regard to case; the first match wins, and a missing header gives an empty
// string.
std::string LoggedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) return v;
  }
  return {};
}

struct Service::Impl {
  ServiceOptions options;
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::string caFile, caDir;
  std::string ownDir;  // a temporary directory we made and remove
  std::thread thread;

  // Guards scripts, fixed, tokens, log and claims, which the service thread and callers both use.
  mutable std::mutex mu;
  std::map<std::string, std::deque<Answer>> scripts;
  std::map<std::string, Answer> fixed;
  std::set<std::string> tokens;
  std::vector<LoggedRequest> log;
  int claims = 0;
  std::set<tcp::socket*> open;  // touched on the service thread only
  int accepted = 0;

  // The answer for a request: a script first, then the endpoint's default.
  Answer answerFor(const LoggedRequest& req) {
    std::lock_guard lock(mu);
    // Logging comes before the choice of answer, so delayed and dropped requests are in the log as
    // well.
    log.push_back(req);
    // Each scripted answer is used once. When the queue is empty the path falls back to its fixed
    // answer or the default.
    if (auto it = scripts.find(req.path); it != scripts.end() && !it->second.empty()) {
      Answer a = std::move(it->second.front());
      it->second.pop_front();
      return a;
    }
    if (auto it = fixed.find(req.path); it != fixed.end()) return it->second;
    return defaultAnswer(req);
  }

  // Called with mu held.
  Answer defaultAnswer(const LoggedRequest& req) {
    const std::string& p = req.path;
    const bool post = req.method == "POST";
    // Claiming is handled ahead of the bearer check, since it is where a client gets its token.
    if (p == "/api/connectors/roon/claim") {
      if (!post) return json(405, {{"code", "method_not_allowed"}});
      auto body = parse(req.body);
      if (!body || !body->is_object() || !body->as_object().contains("code") ||
          !body->as_object().at("code").is_string() || body->as_object().at("code").as_string().empty()) {
        return json(400, {{"code", "invalid_code"}});
      }
      ++claims;
      // The first claim gives "token-1-" plus the process id, which as a rule keeps tokens of
      // separate runs apart.
      std::string token = "token-" + std::to_string(claims) + "-" + std::to_string(::getpid());
      tokens.insert(token);
      return json(200, {{"connectorId", "connector-" + std::to_string(claims)}, {"token", token}});
    }
    static const std::map<std::string, std::string> kMethods = {
        {"/api/connectors/status", "GET"},
        {"/api/connectors/roon/snapshot", "POST"},
        {"/api/connectors/roon/artwork", "POST"},
        {"/api/connectors/scrobbling", "GET"},
        {"/api/connectors/scrobbling/now-playing", "POST"},
        {"/api/connectors/scrobbling/plays", "POST"},
        {"/api/connectors/native/commands", "POST"},
        {"/api/connectors/native/result", "POST"},
    };
    // The checks run in a set order: an unknown path gives 404, a wrong method 405, and then a bad
    // token 401.
    auto m = kMethods.find(p);
    if (m == kMethods.end()) return json(404, {{"code", "not_found"}});
    if (req.method != m->second) return json(405, {{"code", "method_not_allowed"}});
    std::string auth = req.header("Authorization");
    // "Bearer " is seven characters long, and what follows must equal a known token exactly.
    if (auth.rfind("Bearer ", 0) != 0 || !tokens.contains(auth.substr(7))) {
      return json(401, {{"code", "unauthorized"}});
    }
    if (p == "/api/connectors/status") return json(200, {{"status", "ready"}});
    if (p == "/api/connectors/roon/artwork" || p == "/api/connectors/native/result") return Answer{.status = 204};
    if (p == "/api/connectors/scrobbling") return json(200, {{"binding", ""}, {"enabled", false}, {"status", "ready"}});
    if (p == "/api/connectors/scrobbling/now-playing") return json(200, bjson::object{});
    if (p == "/api/connectors/native/commands") return json(200, {{"command", nullptr}});
    // Just the snapshot and plays endpoints get this far, and both take a JSON object.
    auto body = parse(req.body);
    if (!body || !body->is_object()) return json(400, {{"code", "invalid_body"}});
    bjson::array ids;
    // Both endpoints echo the ids they were sent. A snapshot {"zones":[{"id":"a"},{"id":5}]}
    // yields enabledZoneIds ["a"], because entries without a string id are passed over. A missing
    // list yields an empty array, not an error.
    const char* list = p == "/api/connectors/roon/snapshot" ? "zones" : "plays";
    const char* idKey = p == "/api/connectors/roon/snapshot" ? "id" : "playId";
    if (auto* items = body->as_object().if_contains(list); items && items->is_array()) {
      for (const auto& item : items->as_array()) {
        if (!item.is_object()) continue;
        if (auto* id = item.as_object().if_contains(idKey); id && id->is_string()) ids.push_back(*id);
      }
    }
    if (p == "/api/connectors/roon/snapshot") return json(200, {{"enabledZoneIds", ids}});
    bjson::array results;
    for (const auto& id : ids) results.push_back(bjson::object{{"playId", id}, {"status", "accepted"}});
    return json(200, {{"results", results}});
  }

  template <class Stream>
  asio::awaitable<void> converse(Stream& stream, int connection) {
    // The buffer outlives the single request, because a read may already take in bytes of the next
    // one. The parser is made anew each time, as it handles one message.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Beast's default limit for request bodies is 1 MiB; this raises it to 64 MiB.
      parser.body_limit(64 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
      if (ec) co_return;
      auto& in = parser.get();
      LoggedRequest req;
      req.method = std::string(in.method_string());
      req.target = std::string(in.target());
      // Scripts and endpoints match on the path without the query: "/a?b=1" gives "/a". Without a
      // '?' the whole target is taken.
      req.path = req.target.substr(0, req.target.find('?'));
      for (const auto& f : in) req.headers.emplace_back(f.name_string(), f.value());
      req.body = in.body();
      req.connection = connection;
      // The answer comes back by value with the mutex already released, so the delay below holds
      // up this connection and not the others.
      Answer a = answerFor(req);
      if (options.verbose)
        std::cerr << "service: " << req.method << " " << req.target << " -> "
                  << (a.drop ? std::string("dropped") : std::to_string(a.status)) << std::endl;
      if (a.delay.count() > 0) {
        asio::steady_timer t(io, a.delay);
        co_await t.async_wait(kTuple);
      }
      // Nothing is written for a dropped request; session() then shuts the connection down.
      if (a.drop) co_return;
      http::response<http::string_body> out;
      out.result(static_cast<unsigned>(a.status));
      out.version(11);
      bool hasType = false, hasConnection = false;
      for (const auto& [name, value] : a.headers) {
        // insert keeps repeated names, so a script can send the same header more than once.
        out.insert(name, value);
        hasType = hasType || equalFold(name, "Content-Type");
        hasConnection = hasConnection || equalFold(name, "Connection");
      }
      if (!hasType && !a.body.empty()) out.set(http::field::content_type, "application/json");
      out.body() = a.body;
      // Unless the answer sets Connection itself, the request decides whether the connection stays
      // open. A scripted "Connection: close" ends the session after the write.
      if (!hasConnection) out.keep_alive(in.keep_alive());
      // This derives Content-Length from the body, so the body has to be set first.
      out.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, out, kTuple);
      if (wec || !out.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> session(tcp::socket socket, int connection) {
    // The socket lives in this coroutine's frame, so its address stays valid until the session
    // ends. It must be erased before that, or closeConnections() and stop() would follow a
    // dangling pointer.
    open.insert(&socket);
    if (options.tls) {
      // The stream holds a reference to the socket, so the pointer in open reaches the connection
      // with TLS as well as without.
      ssl::stream<tcp::socket&> stream(socket, tls);
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
      if (!ec) {
        co_await converse(stream, connection);
        co_await stream.async_shutdown(kTuple);
      }
    } else {
      co_await converse(socket, connection);
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    open.erase(&socket);
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      // Any accept error ends the loop, including the one caused by stop() closing the acceptor.
      if (ec) co_return;
      // Connections are numbered from 1, and each logged request carries its connection's number.
      asio::co_spawn(io, session(std::move(socket), ++accepted), asio::detached);
    }
  }
};

Service::Service(ServiceOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.options = std::move(options);
  if (s.options.tls) {
    TestCertificates certs = MakeTestCertificates(s.options.certNames);
    s.tls.use_certificate_chain(asio::buffer(certs.serverPem));
    s.tls.use_private_key(asio::buffer(certs.keyPem), ssl::context::pem);
    if (s.options.dir.empty()) s.ownDir = makeTempDir();
    std::string dir = s.options.dir.empty() ? s.ownDir : s.options.dir;
    s.caFile = dir + "/ca.pem";
    std::ofstream(s.caFile) << certs.caPem;
    s.caDir = dir + "/certs";
    // An existing directory is no error here, so the same dir can be used again.
    std::filesystem::create_directory(s.caDir);
    std::ofstream(s.caDir + "/" + certs.caHashName) << certs.caPem;
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), s.options.port);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  // The accept loop is queued before the thread starts; with no work, run() would return at once.
  // The socket is already listening, so clients can connect as soon as the constructor returns.
  asio::co_spawn(s.io, s.accept(), asio::detached);
  s.thread = std::thread([&s] { s.io.run(); });
}

Service::~Service() {
  stop();
  std::error_code ignored;
  if (!impl_->ownDir.empty()) std::filesystem::remove_all(impl_->ownDir, ignored);
}

// The sockets belong to the service thread, so the work is posted there and awaited. Call it from
// another thread while the service runs: after stop() nothing would run the handler and the wait
// would not end.
void Service::closeConnections() {
  Impl& s = *impl_;
  std::promise<void> done;
  asio::post(s.io, [&s, &done] {
    boost::system::error_code ignored;
    // Shutdown leaves each socket object open for its session, whose pending read then fails and
    // ends it.
    for (tcp::socket* socket : s.open) socket->shutdown(tcp::socket::shutdown_both, ignored);
    done.set_value();
  });
  done.get_future().wait();
}

void Service::stop() {
  Impl& s = *impl_;
  // A second call finds the thread already joined and returns, so the destructor may follow an
  // explicit stop().
  if (!s.thread.joinable()) return;
  asio::post(s.io, [&s] {
    boost::system::error_code ignored;
    s.acceptor.close(ignored);
    for (tcp::socket* socket : s.open) socket->close(ignored);
    // Sessions still waiting on a delay are dropped with the loop.
    s.io.stop();
  });
  s.thread.join();
}

// With port 0 in the options this gives the port the system chose. local_endpoint() throws on a
// closed acceptor, so ask before stop().
unsigned short Service::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string Service::origin() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::string Service::caFile() const { return impl_->caFile; }
std::string Service::caDir() const { return impl_->caDir; }

// Replaces whatever is still queued for the path instead of adding to it.
void Service::script(const std::string& path, std::vector<Answer> answers) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[path] = std::deque<Answer>(answers.begin(), answers.end());
}

void Service::always(const std::string& path, Answer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->fixed[path] = std::move(answer);
}

// The path goes back to its default answer; the log and tokens stay as they are.
void Service::clear(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.erase(path);
  impl_->fixed.erase(path);
}

void Service::addToken(const std::string& token) {
  std::lock_guard lock(impl_->mu);
  impl_->tokens.insert(token);
}

// Returns a copy made under the lock, so the caller can read it while new requests arrive.
std::vector<LoggedRequest> Service::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<LoggedRequest> Service::requests(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<LoggedRequest> out;
  for (const auto& r : impl_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// first is the number of entries already seen. With five logged, 3 returns the last two and 5
// returns none. The log only grows, so such a position stays valid.
std::vector<LoggedRequest> Service::requestsSince(std::size_t first) const {
  std::lock_guard lock(impl_->mu);
  if (first >= impl_->log.size()) return {};
  return std::vector<LoggedRequest>(impl_->log.begin() + static_cast<std::ptrdiff_t>(first), impl_->log.end());
}

}  // namespace kb::testing
