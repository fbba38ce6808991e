// A Roon Core substitute on 127.0.0.1: MOO/1 over a WebSocket at /api, scriptable answers,
// and a log of what the extension sent. Runs on the caller's io_context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace kb::rooncore {

namespace asio = boost::asio;

// What the Core answers.
struct Script {
  std::string coreID = "core-1";
  std::string infoName = "Success";            // name of the identity answer
  std::optional<std::string> registrationEnd;  // answer the registration with COMPLETE and this name
  bool registeredTwice = false;                // send Registered a second time
  std::string token = "token-1";
  std::optional<std::string> registeredCoreID;  // core_id in Registered, if not coreID
  std::vector<std::string> services{"com.roonlabs.transport:2", "com.roonlabs.image:1"};
  int pendingContinues = 0;                   // CONTINUE Registering messages before Registered
  bool authorized = true;                     // false: registration stays pending until Authorize()
  std::string zones = R"({"zones":[]})";      // body of the Subscribed answer
  bool completeZones = false;                 // answer subscribe_zones with COMPLETE
  std::map<std::string, std::string> images;  // image key -> body
  std::string imageContentType = "image/jpeg";
  std::set<std::string> silentImages;  // keys whose requests are never answered
  // Stop reading after the zone subscription: WebSocket pings go unanswered while the
  // Core keeps sending zone changes.
  bool silentAfterSubscribe = false;
};

struct Frame {
  std::string verb, name, id, contentType, body;
};

// MOO/1 text of one frame; the Core writes its own frames.
std::string EncodeFrame(std::string_view verb, std::string_view name, std::string_view id,
                        std::optional<std::string_view> body, std::string_view contentType = "application/json");
std::optional<Frame> DecodeFrame(std::string_view text);

// A width x height grey JPEG.
std::string MakeJPEG(int width, int height);

class Core {
 public:
  explicit Core(asio::any_io_executor executor, Script script = {});
  ~Core();

  // Listens on 127.0.0.1 (port 0: any free port).
  Status Start(std::uint16_t port = 0);
  void Stop();
  std::uint16_t port() const;
  std::string host() const;  // "127.0.0.1:port"

  Script& script() { return script_; }
  // Frames the extension sent, over all connections.
  const std::vector<Frame>& received() const { return received_; }
  int connections() const { return connections_; }
  bool connected() const;

  // Sends Registered to a registration left pending.
  void Authorize();
  // Sends "Changed" with this body on the zone subscription.
  void ChangeZones(std::string body);
  // Sends a request of the Core's own; the answer lands in answers() under its id.
  std::string Request(std::string name, std::optional<std::string> body);
  const std::map<std::string, std::vector<Frame>>& answers() const { return answers_; }
  // Sends any text as one message on the current connection.
  void Send(std::string frame);
  // Closes the current connection.
  void Disconnect();

  // Waits until pred holds or the limit passes; true when it held.
  asio::awaitable<bool> WaitFor(std::function<bool()> pred, std::chrono::milliseconds limit);

  struct connection;

 private:
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(std::shared_ptr<connection> c);
  void handle(connection& c, const Frame& f);
  void send(connection& c, std::string frame);
  void sendRegistered(connection& c);

  asio::any_io_executor executor_;
  Script script_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<connection> current_;
  std::vector<Frame> received_;
  std::map<std::string, std::vector<Frame>> answers_;
  int connections_ = 0;
  std::uint64_t nextRequestID_ = 100;
};

// Answers SOOD queries for the Roon service as a Core with this id and port would. Only for
// use inside a network namespace a test made.
class SoodResponder {
 public:
  SoodResponder(asio::any_io_executor executor, std::string coreID, std::uint16_t httpPort);
  ~SoodResponder();
  // Binds port 9003 and joins the SOOD group on the interface with this IPv4 address.
  Status Start(const std::string& interfaceAddress);
  int answered() const { return answered_; }

 private:
  asio::awaitable<void> loop();
  struct impl;
  std::unique_ptr<impl> p_;
  std::string coreID_;
  std::uint16_t httpPort_;
  int answered_ = 0;
};

}  // namespace kb::rooncore
