// Posting to the bridge and claiming, in process and through the real `pair` word, against the
// service stand-in over HTTPS on 127.0.0.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <regex>

#include "coro.h"
#include "base/json.h"
#include "bridge/post.h"
#include "cloud/client.h"
#include "config/store.h"
#include "process.h"
#include "testing/service/service.h"

namespace kb {
namespace {

using kb::testing::Answer;
using kb::testing::RunCoroutine;
using kb::testing::ConnectorPath;
using kb::testing::ProcessResult;
using kb::testing::RunProcess;
using kb::testing::Service;
using kb::testing::TempDir;

constexpr const char* kClaim = "/api/connectors/roon/claim";
constexpr const char* kSnapshot = "/api/connectors/roon/snapshot";


// Maps success to the empty string, so a single comparison checks the outcome and prints the
// actual error when it fails.
std::string messageOf(const Status& st) { return st ? "" : st.error().message(); }

struct Body {
  std::string text;
};
template <class V>
void describe(V& v, Body& b) {
  // Ties the field to its JSON member name for whichever visitor is passed in; here it yields the
  // request body {"text":"..."}.
  v("text", b.text);
}

struct Enabled {
  std::vector<std::string> enabledZoneIds;
};
template <class V>
void describe(V& v, Enabled& e) {
  // Only the member named here is read from an answer; others, such as "extra" in the first test,
  // are ignored.
  v("enabledZoneIds", e.enabledZoneIds);
}

// Runs bridge calls inside the test process against a local HTTPS service. SSL_CERT_FILE makes the
// TLS code accept that service's CA while the fixture lives, and the destructor removes it so that
// later tests do not inherit a path belonging to a destroyed service. The token "tok" is
// registered up front because the post helper sends it with each request.
class Post : public ::testing::Test {
 protected:
  Post() {
    setenv("SSL_CERT_FILE", service.caFile().c_str(), 1);
    service.addToken("tok");
  }
  ~Post() override { unsetenv("SSL_CERT_FILE"); }

  // Posts to the snapshot path with the fixed token and waits for the result. answer may be null
  // when the caller has no use for the decoded reply.
  Status post(Context::Ptr ctx, const std::string& origin, const Body& body, Enabled* answer) {
    return RunCoroutine(io, bridge::post(ctx, origin, kSnapshot, "tok", body, answer));
  }

  Service service;
  asio::io_context io;
  // Built from io's executor, so it has to be declared after io. Members are destroyed in reverse
  // order, which also lets go of this context before the loop.
  Context::Ptr root = Context::Background(io.get_executor());
};

TEST_F(Post, SendsJsonWithTokenAndDecodesTheAnswer) {
  service.script(kSnapshot, {Answer::Json(200, R"({"enabledZoneIds":["z1","z2"],"extra":1})")});
  Enabled answer;
  // The origin is given with a trailing slash, yet the request has to be logged under the plain
  // snapshot path, so the slash must not end up doubled.
  ASSERT_EQ(messageOf(post(root, service.origin() + "/", Body{"a<b"}, &answer)), "");
  EXPECT_EQ(answer.enabledZoneIds, (std::vector<std::string>{"z1", "z2"}));
  auto logged = service.requests(kSnapshot);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].method, "POST");
  EXPECT_EQ(logged[0].body, R"({"text":"a\u003cb"})");
  EXPECT_EQ(logged[0].header("Content-Type"), "application/json");
  EXPECT_EQ(logged[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(logged[0].header("X-Kestrelbox-Client"), "connector/0.4.5");
}

TEST_F(Post, Failures) {
  // One failing post: what the service answers, where the request goes, how large the body is and
  // the exact message wanted. gated puts a cloud client into the context, which changes the
  // message for an answer that is not JSON.
  struct Case {
    std::string name;
    std::optional<Answer> answer;  // none: the default answer
    std::string origin;            // empty: the service's
    std::size_t bodySize = 3;
    bool gated = false;
    std::string want;
  };
  // The oversized answers are 1 + 65536 + 1 = 65538 bytes, two over the limit of 64 KiB. The rows
  // without a scripted answer have to be refused before anything is sent.
  const Case cases[] = {
      {"redirect", Answer{.status = 302, .headers = {{"Location", "/elsewhere"}}}, "", 3, false, "bridge returned HTTP 302"},
      {"server error", Answer::Json(500, "{}"), "", 3, false, "bridge returned HTTP 500"},
      {"not json", Answer::Json(200, "<html>"), "", 3, false, "invalid bridge response"},
      {"not json, gated", Answer::Json(200, "<html>"), "", 3, true, "bridge request failed"},
      {"over 64 KiB", Answer::Json(200, "[" + std::string(65536, ' ') + "]"), "", 3, false, "invalid bridge response"},
      {"over 64 KiB, gated", Answer::Json(200, "[" + std::string(65536, ' ') + "]"), "", 3, true,
       "invalid bridge response"},
      {"dropped", Answer::Dropped(), "", 3, false, "bridge request failed"},
      {"plain http elsewhere", std::nullopt, "http://example.com", 3, false,
       "bridge requires HTTPS (HTTP allowed for loopback development only)"},
      {"origin with path", std::nullopt, "https://127.0.0.1:1/api", 3, false, "bridge must be an HTTPS origin"},
      {"body over 1 MiB", std::nullopt, "", 1048577, false, "snapshot too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) service.script(kSnapshot, {*c.answer});
    // Counted anew for each case, so the check below concerns this post alone whatever the earlier
    // ones left in the log.
    std::size_t before = service.requests().size();
    auto store = config::Store::InMemory(config::Config{.Token = "tok"});
    Context::Ptr ctx = c.gated ? cloud::WithClient(root, cloud::New(store)) : root;
    // The JSON string's quotes and member name add 11 bytes.
    Enabled answer;
    // The text is sized so that the whole body has bodySize bytes: 1048577 gives 1048566
    // characters plus 11. The default of 3 is not above 11 and falls back to one character,
    // because the unsigned subtraction 3 - 11 would wrap to a huge length.
    Status st = post(ctx, c.origin.empty() ? service.origin() : c.origin,
                     Body{std::string(c.bodySize > 11 ? c.bodySize - 11 : 1, 'x')}, &answer);
    EXPECT_EQ(messageOf(st), c.want);
    // A scripted answer also marks the cases in which exactly one request must arrive, so a
    // followed redirect or a retry would show up as a second one.
    EXPECT_EQ(service.requests().size(), before + (c.answer ? 1 : 0));
    service.clear(kSnapshot);
  }
}

TEST_F(Post, BodyOfExactlyOneMebibyteIsSent) {
  // 1048565 characters plus 11 make 1048576 bytes. Together with the refused 1048577 above, this
  // fixes the limit as inclusive.
  Status st = post(root, service.origin(), Body{std::string(1048576 - 11, 'x')}, nullptr);
  EXPECT_EQ(messageOf(st), "");
  EXPECT_EQ(service.requests(kSnapshot).at(0).body.size(), 1048576u);
}

TEST_F(Post, RefusedByThePausedClientWithoutSending) {
  // The stored cloud code makes the client start out paused, so the post is refused although
  // origin, token and body are all acceptable.
  auto store = config::Store::InMemory(config::Config{.CloudCode = "authorization_invalid", .Token = "tok"});
  Status st = post(cloud::WithClient(root, cloud::New(store)), service.origin(), Body{"x"}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), cloud::ErrRequestsPaused());
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(Post, ClaimStoresCredentialsAndKeepsTheRest) {
  // Every field checked for a change starts with a different value: a cloud code that has to
  // vanish, no token, and a sequence of 41 that has to return to 0. The root context carries no
  // cloud client, so the stored code does not hold the claim back.
  auto store = config::Store::InMemory(config::Config{.CloudCode = "authorization_invalid",
                                                      .BridgeOrigin = service.origin(),
                                                      .CoreID = "core",
                                                      .RoonToken = "roon",
                                                      .Sequence = 41});
  ASSERT_EQ(messageOf(RunCoroutine(io, bridge::Claim(root, *store, "abcdef", "host"))), "");
  config::Config c = store->Get();
  EXPECT_EQ(c.CloudCode, "");
  EXPECT_EQ(c.ConnectorID, "connector-1");
  EXPECT_FALSE(c.Token.empty());
  EXPECT_EQ(c.Sequence, 0u);
  EXPECT_EQ(c.CoreID, "core");
  EXPECT_EQ(c.RoonToken, "roon");
  EXPECT_EQ(service.requests(kClaim).at(0).body, R"({"code":"abcdef","name":"host"})");
  // The claim is what yields the token, so the request itself goes out without one.
  EXPECT_EQ(service.requests(kClaim).at(0).header("Authorization"), "");
}

TEST_F(Post, IncompleteClaimChangesNothing) {
  // An empty id and an absent token are both treated as incomplete; one usable credential is not
  // enough.
  for (const char* body : {R"({"connectorId":"","token":"t"})", R"({"connectorId":"c"})"}) {
    config::Config before{.BridgeOrigin = service.origin(), .Sequence = 3};
    auto store = config::Store::InMemory(before);
    service.script(kClaim, {Answer::Json(200, body)});
    EXPECT_EQ(messageOf(RunCoroutine(io, bridge::Claim(root, *store, "abcdef", "host"))), "incomplete claim response");
    // Comparing the whole configuration catches a change to any field, including a sequence reset
    // without new credentials.
    EXPECT_EQ(store->Get(), before);
  }
}

TEST_F(Post, HostileClaimAnswerChangesNothing) {
  // A service (or whoever answers in its place) must not be able to plant headers through the token
  // it issues, nor store credentials that config.json could not hold.
  struct Case {
    const char* name;
    // Held as std::string because one token contains a NUL: std::string("t\0u", 3) keeps all three
    // bytes, where a plain C string would end after the first.
    std::string connectorId, token;
  } cases[] = {
      {"CR LF in the token", "c", "t\r\nX-Injected: 1"},
      {"LF in the token", "c", "t\nX-Injected: 1"},
      {"NUL in the token", "c", std::string("t\0u", 3)},
      {"tab in the connector id", "c\td", "t"},
      {"DEL in the connector id", "c\x7f", "t"},
      {"token over 1 KiB", "c", std::string(1025, 't')},
      {"token of 60 KB (the answer itself is within its 64 KiB)", "c", std::string(60000, 't')},
      {"connector id over 1 KiB", std::string(1025, 'c'), "t"},
  };
  for (const auto& c : cases) {
    config::Config before{.BridgeOrigin = service.origin(), .Sequence = 3};
    auto store = config::Store::InMemory(before);
    // The writer escapes the control characters, so the answer is well-formed JSON and reaches the
    // checks on the decoded values instead of failing as a malformed reply.
    json::Writer w;
    w.beginObject();
    w.key("connectorId");
    w.string(c.connectorId);
    w.key("token");
    w.string(c.token);
    w.endObject();
    service.script(kClaim, {Answer::Json(200, w.take())});
    EXPECT_EQ(messageOf(RunCoroutine(io, bridge::Claim(root, *store, "abcdef", "host"))), "invalid claim response")
        << c.name;
    EXPECT_EQ(store->Get(), before) << c.name;
  }
  // Exactly 1024 bytes are accepted for both values, while the rows above refuse 1025, so the
  // limit is inclusive.
  auto store = config::Store::InMemory(config::Config{.BridgeOrigin = service.origin()});
  service.script(kClaim, {Answer::Json(200, R"({"connectorId":")" + std::string(1024, 'c') + R"(","token":")" +
                                                std::string(1024, 't') + "\"}")});
  ASSERT_EQ(messageOf(RunCoroutine(io, bridge::Claim(root, *store, "abcdef", "host"))), "");
  EXPECT_EQ(store->Get().Token, std::string(1024, 't'));
}

TEST_F(Post, StoredTokenWithALineBreakIsNeverSent) {
  // A token stored before claims were checked: the HTTP layer itself refuses it.
  std::size_t before = service.requests().size();
  // The line break would start a second header inside Authorization. The cast is there because a
  // bare nullptr names no answer type.
  Status st = RunCoroutine(io, bridge::post(root, service.origin(), kSnapshot, "tok\r\nX-Injected: 1", Body{"x"},
                                            static_cast<Enabled*>(nullptr)));
  EXPECT_EQ(messageOf(st), "bridge request failed");
  EXPECT_EQ(service.requests().size(), before);
}

// The `pair` word, run as the real program.
class Pair : public ::testing::Test {
 protected:
  // Runs the config word first, so each test starts from a directory that holds the service's
  // origin and no token. EXPECT is used because a fatal ASSERT contains a return statement, which
  // a constructor does not accept.
  Pair() {
    auto r = connector({"-bridge", service.origin(), "config"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }

  // Runs the real program on this fixture's directory. The -config-dir pair goes in front because
  // anything after the command word counts as a word, not as an option. caFile replaces the
  // service's CA, which lets a test make certificate verification fail.
  ProcessResult connector(std::vector<std::string> args, const std::string& input = "",
                          std::optional<std::string> caFile = std::nullopt) {
    args.insert(args.begin(), {"-config-dir", dir()});
    kb::testing::ProcessOptions o;
    o.input = input;
    o.env["SSL_CERT_FILE"] = caFile ? *caFile : service.caFile();
    return RunProcess(ConnectorPath(), args, o);
  }
  ProcessResult pair(const std::string& input, std::optional<std::string> caFile = std::nullopt) {
    return connector({"pair"}, input, caFile);
  }
  std::string dir() const { return tmp / "state"; }
  // Decodes config.json from disk, so the tests see what the next process would find and not the
  // state of some object in memory.
  config::Config stored() const {
    config::Config c;
    std::string text = kb::testing::ReadFile(dir() + "/config.json");
    EXPECT_TRUE(json::Decode(text, c)) << text;
    return c;
  }

  Service service;
  TempDir tmp;
};

// The name the claim is expected to carry. gethostname gets one byte less than the zeroed buffer
// holds, so the text stays terminated even when it is cut short, and only the first 100 bytes are
// kept.
std::string hostName() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return std::string(buf).substr(0, 100);
}

void expectFailure(const ProcessResult& r, const std::string& message) {
  EXPECT_EQ(r.exitCode, 1);
  std::string err = r.err;
  // The prefix is 10 + 1 + 8 + 1 = 20 characters, hence substr(20). The regex has to come first in
  // the && because a shorter text would make substr throw. Since the dot does not match a line
  // feed, a second log line fails too.
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)")) &&
              err.substr(20) == message + "\n")
      << err;
}

TEST_F(Pair, ClaimsWithTheTrimmedCodeAndStoresCredentials) {
  // Replaces the file written by the fixture with one that has a cloud code, a core id and a
  // sequence but no token, so pairing is still allowed and the claim's effect on each shows.
  kb::testing::WriteFile(dir() + "/config.json",
                         R"({"cloudCode":"authorization_invalid","bridgeOrigin":")" + service.origin() +
                             R"(","coreId":"core","sequence":9})");
  // The code is surrounded by spaces, tabs, a no-break space, which takes two bytes in UTF-8, and
  // a carriage return before the line feed; all of them have to go.
  auto r = pair(" \t abc-123 \u00a0\r\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "One-use pairing code: Connector claimed. Start serve and enable Kestrelbox in Roon Settings > "
            "Extensions.\n");
  auto claims = service.requests(kClaim);
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].body, R"({"code":"abc-123","name":")" + hostName() + R"("})");
  EXPECT_EQ(claims[0].header("Content-Type"), "application/json");
  EXPECT_EQ(claims[0].header("User-Agent"), "KestrelBox/0.4.5");
  EXPECT_EQ(claims[0].header("X-Kestrelbox-Client"), "connector/0.4.5");
  EXPECT_EQ(claims[0].header("Authorization"), "");
  config::Config c = stored();
  EXPECT_EQ(c.ConnectorID, "connector-1");
  // rfind with position 0 is a prefix test; the rest of the token is left open.
  EXPECT_EQ(c.Token.rfind("token-1-", 0), 0u);
  EXPECT_EQ(c.Sequence, 0u);
  EXPECT_EQ(c.CloudCode, "");
  EXPECT_EQ(c.CoreID, "core");

  // A second pairing has to be refused before the network is used, so the service's count stays at
  // 1.
  expectFailure(pair("abcdef\n"), "connector is already claimed; use a new config directory to claim a different connector");
  EXPECT_EQ(service.requests(kClaim).size(), 1u);
}

TEST_F(Pair, Failures) {
  // A second service with a CA of its own. Trusting only that CA makes the certificate of the
  // fixture's service fail verification.
  Service other;
  struct Case {
    std::string name;
    std::string input;
    std::optional<Answer> answer;
    std::string want;
    // Whether the claim has to reach the service. It is false for codes refused locally and for
    // the failed TLS handshake.
    bool sent = true;
    std::optional<std::string> caFile = std::nullopt;
  };
  // Two limits meet here. A line of 255 bytes and its line feed fits the 256-byte buffer and fails
  // on the length of the code; one byte more fails as a read error. Input that ends without a line
  // feed also counts as unreadable, even for an acceptable code such as abcdef.
  const Case cases[] = {
      {"five bytes", "abcde\n", {}, "invalid pairing code", false},
      {"65 bytes", std::string(65, 'a') + "\n", {}, "invalid pairing code", false},
      {"only spaces", "      \n", {}, "invalid pairing code", false},
      {"255 bytes and a line feed fit the buffer", std::string(255, 'a') + "\n", {}, "invalid pairing code", false},
      {"256 bytes and a line feed do not", std::string(256, 'a') + "\n", {}, "could not read pairing code", false},
      {"300 bytes", std::string(300, 'a') + "\n", {}, "could not read pairing code", false},
      {"no line feed", "abcdef", {}, "could not read pairing code", false},
      {"no input", "", {}, "could not read pairing code", false},
      {"redirect", "abcdef\n", Answer{.status = 302, .headers = {{"Location", "/x"}}}, "bridge returned HTTP 302"},
      {"rejected code", "abcdef\n", Answer::Json(404, R"({"code":"unknown_code"})"), "bridge returned HTTP 404"},
      {"not json", "abcdef\n", Answer::Json(200, "ok"), "invalid bridge response"},
      {"over 64 KiB", "abcdef\n", Answer::Json(200, R"({"token":")" + std::string(65536, 't') + R"("})"),
       "invalid bridge response"},
      {"no id", "abcdef\n", Answer::Json(200, R"({"token":"t"})"), "incomplete claim response"},
      {"dropped", "abcdef\n", Answer::Dropped(), "bridge request failed"},
      {"untrusted certificate", "abcdef\n", {}, "bridge request failed", false, other.caFile()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) service.script(kClaim, {*c.answer});
    std::size_t before = service.requests(kClaim).size();
    auto r = pair(c.input, c.caFile);
    expectFailure(r, c.want);
    // The prompt is printed even when reading fails, and nothing may follow it on standard output;
    // the reason goes to standard error.
    EXPECT_EQ(r.out, "One-use pairing code: ");
    EXPECT_EQ(service.requests(kClaim).size(), before + (c.sent ? 1 : 0));
    EXPECT_EQ(stored().Token, "") << "a failed claim stores nothing";
    service.clear(kClaim);
  }
}

TEST_F(Pair, ClaimIsNotGated) {
  // The claim carries no cloud client: a 401 "unauthorized" is only an HTTP failure and pauses nothing.
  service.script(kClaim, {Answer::Json(401, R"({"code":"unauthorized"})")});
  expectFailure(pair("abcdef\n"), "bridge returned HTTP 401");
  EXPECT_EQ(stored().CloudCode, "");
  // The scripted 401 was used up by the first attempt, so this one gets the default answer and
  // succeeds with the same directory, showing that nothing was paused.
  auto r = pair("abcdef\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(Pair, EndToEndAfterConfigWithTrailingSlash) {
  auto r = connector({"-bridge", service.origin() + "/", "config"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = pair("code-from-the-site\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The slash given to config is trimmed before the origin is stored, so the request target is the
  // claim path without a doubled slash.
  EXPECT_EQ(service.requests(kClaim).at(0).target, kClaim);
  EXPECT_EQ(stored().BridgeOrigin, service.origin());
}

}  // namespace
}  // namespace kb
