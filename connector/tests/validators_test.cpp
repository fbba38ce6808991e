/*
 * Pins down the exact message two validators give for accepted and refused input: bridge origins
 * and Roon host:port strings. Each table row pairs an input with the text it must produce, and
 * outcome() turns the returned Status into that text. Because the message is compared and not just
 * success, a row also fixes which refusal is reported when an input could earn more than one. Two
 * smaller tests cover the origin's length limit and the trimming of trailing slashes.
 */
#include <gtest/gtest.h>

#include "bridge/origin.h"
#include "roon/host.h"

namespace kb {
namespace {

const std::string kOk;
const std::string kNotOrigin = "bridge must be an HTTPS origin";
const std::string kHTTPS = "bridge requires HTTPS (HTTP allowed for loopback development only)";

// The error is read only on the failing branch, so one EXPECT_EQ can cover accepted and refused
// rows alike.
std::string outcome(const Status& st) { return st ? "" : st.error().message(); }

TEST(ValidateOrigin, Table) {
  struct Case {
    const char* origin;
    // Refers to one of the three strings above, which outlive the table.
    const std::string& want;
  } cases[] = {
      {"https://kestrelbox.app", kOk},
      {"https://kestrelbox.app:8443", kOk},
      {"https://kestrelbox.app/", kOk},
      {"HTTPS://kestrelbox.app", kOk},
      {"https://kestrelbox.app/api", kNotOrigin},
      {"https://kestrelbox.app//", kNotOrigin},
      {"https://kestrelbox.app?x=1", kNotOrigin},
      {"https://kestrelbox.app?", kNotOrigin},
      {"https://kestrelbox.app#top", kNotOrigin},
      {"https://user@kestrelbox.app", kNotOrigin},
      {"https://@kestrelbox.app", kNotOrigin},
      {"https://", kNotOrigin},
      {"https:kestrelbox.app", kNotOrigin},
      {"", kNotOrigin},
      {"kestrelbox.app", kNotOrigin},
      {"https://kestrel box.app", kNotOrigin},
      {"https://kestrelbox.app:port", kNotOrigin},
      {"https://kestrelbox.app\n", kNotOrigin},
      {"http://localhost:8080", kOk},
      {"http://127.0.0.1", kOk},
      {"http://[::1]:9000", kOk},
      {"http://LOCALHOST", kHTTPS},
      {"http://127.0.0.2", kHTTPS},
      {"http://kestrelbox.app", kHTTPS},
      {"ftp://kestrelbox.app", kHTTPS},
      {"//kestrelbox.app", kHTTPS},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(bridge::ValidateOrigin(c.origin)), c.want) << c.origin;
  }
}

TEST(ValidateOrigin, LengthIsBounded) {
  // A host name has at most 253 bytes; an origin of kilobytes would only serve to bloat config.json.
  const std::string prefix = "https://";
  // 8 bytes of prefix plus 1016 letters make exactly 1024, the longest origin accepted; one more
  // letter is refused.
  std::string longest = prefix + std::string(1024 - prefix.size(), 'a');
  EXPECT_EQ(outcome(bridge::ValidateOrigin(longest)), kOk);
  EXPECT_EQ(outcome(bridge::ValidateOrigin(longest + "a")), kNotOrigin);
  EXPECT_EQ(outcome(bridge::ValidateOrigin(prefix + std::string(70000, 'a'))), kNotOrigin);
}

// ValidateOrigin takes one trailing slash and refuses two, whereas trimming removes all three here
// and leaves an origin without any unchanged.
TEST(ValidateOrigin, TrailingSlashesAreTrimmed) {
  EXPECT_EQ(bridge::TrimTrailingSlashes("https://a.example///"), "https://a.example");
  EXPECT_EQ(bridge::TrimTrailingSlashes("https://a.example"), "https://a.example");
}

TEST(ValidateHost, Table) {
  using namespace std::string_literals;
  const std::string hostPort = "Roon host must be host:port";
  const std::string port = "invalid Roon port";
  struct Case {
    // A std::string, because some rows hold a NUL byte: a C string would end at "core" and could
    // be refused merely for having no port.
    std::string host;
    std::string want;
  } cases[] = {
      {"192.168.1.20:9330", ""},     {"[fe80::1]:9330", ""},       {"core.local:9100", ""},
      {"192.168.1.20", hostPort},    {":9330", hostPort},          {"a/b:9330", hostPort},
      {"user@core:9330", hostPort},  {"core\\x:9330", hostPort},   {"core?:9330", hostPort},
      {"core#:9330", hostPort},      {"fe80::1:9330", hostPort},   {"", hostPort},
      {"core:0", port},              {"core:65536", port},         {"core:http", port},
      {"core:", port},               {"core:-1", port},            {"core:65535", ""},
      // The host goes into the upgrade request's Host header.
      {"core\r\nX-Injected: 1:9330", hostPort},
      {"core\n:9330", hostPort},
      {"core\0.evil:9330"s, hostPort},
      {"core\x7f:9330", hostPort},
      {"co re:9330", hostPort},
      {"core\t:9330", hostPort},
      {"core\u00a0x:9330", hostPort},
      {"core:93\r\n30", hostPort},
      // Brackets hold an IPv6 address and nothing else.
      {"[::1]:9330", ""},
      {"[fe80::1%eth0]:9330", ""},
      {"[fe80::1%]:9330", hostPort},
      {"[fe80::1%eth 0]:9330", hostPort},
      {"[core.local]:9330", hostPort},
      {"[192.168.1.20]:9330", hostPort},
      {"[]:9330", hostPort},
      {"[::1\r\nX-Injected: 1]:9330", hostPort},
      {"[x\0y]:9330"s, hostPort},
      // Longer than any real host name.
      {std::string(1019, 'a') + ":9330", ""},
      {std::string(1020, 'a') + ":9330", hostPort},
  };
  // Ports run from 1 to 65535. A line break inside the port gives the host:port message, not the
  // port one. The last two rows are 1019 + 5 = 1024 bytes, accepted, and 1025, refused.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(roon::ValidateHost(c.host)), c.want) << c.host;
  }
}

}  // namespace
}  // namespace kb
