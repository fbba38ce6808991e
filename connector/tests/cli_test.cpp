// The connector's command line, run as a real process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "config/store.h"
#include "options.h"
#include "process.h"

namespace kb {
namespace {

using testing::ConnectorPath;
using testing::ProcessResult;
using testing::ReadFile;
using testing::RunProcess;
using testing::TempDir;

// Serves both as the message of a failed command line and as the first line of the help output.
const char* const kUsage =
    "usage: kestrelbox-roon [-config-dir DIR] [-bridge https://host] [-roon-host host:port] config|pair|serve|reset-roon";

// The single log line a failed word writes: local date and time, then the message.
void expectFailure(const ProcessResult& r, const std::string& message) {
  EXPECT_EQ(r.exitCode, 1);
  // The message is escaped before it joins the pattern, since the usage text contains brackets and
  // bars: unescaped, [-config-dir DIR] would be a character class. In the replacement, $& stands
  // for the matched character, which gets a backslash in front. regex_match covers the whole text,
  // so exactly one line is allowed.
  EXPECT_TRUE(std::regex_match(r.err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" +
                                                 std::regex_replace(message, std::regex(R"([\[\]|.()?*+^$\\])"), R"(\$&)") +
                                                 "\n")))
      << r.err;
}

// Runs the program on a state directory below a temporary one. The directory itself is not created
// in advance, so a test can tell from its existence whether a command got as far as using it.
class Cli : public ::testing::Test {
 protected:
  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"-config-dir", dir()});
    return RunProcess(ConnectorPath(), args);
  }
  std::string dir() const { return tmp / "state"; }
  std::string configFile() const { return dir() + "/config.json"; }
  TempDir tmp;
};

TEST_F(Cli, WrongNumberOfWordsIsUsageAndTakesNoLock) {
  // The last set counts as three words, because options are recognised only before the first word.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"config", "serve"}, {"config", "-bridge", "https://a.example"}}) {
    auto r = run(args);
    expectFailure(r, kUsage);
    EXPECT_FALSE(std::filesystem::exists(dir())) << "lock taken for " << args.size() << " words";
  }
}

TEST_F(Cli, UnknownWordFailsAfterTakingTheDirectory) {
  // Words are case-sensitive, so Config is unknown. Unlike a wrong count, this is noticed only
  // after the directory exists.
  auto r = run({"Config"});
  expectFailure(r, "unknown command");
  EXPECT_TRUE(std::filesystem::is_directory(dir()));
  struct stat st {};
  ASSERT_EQ(stat(dir().c_str(), &st), 0);
  // The mask keeps the permission bits only; the directory must be open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Cli, ConfigStoresTrimmedOriginAndHost) {
  // Covers both spellings, a value as the next argument and one after an equals sign, with one
  // dash or two. All three trailing slashes have to go.
  auto r = run({"-bridge", "https://kestrelbox.example///", "--roon-host=10.0.0.2:9330", "config"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Configuration saved.\n");
  EXPECT_EQ(r.err, "");
  // Compared as exact text: two-space indentation, members in a fixed order, empty ones left out,
  // a sequence of 0 still written and no line feed at the end.
  EXPECT_EQ(ReadFile(configFile()),
            "{\n  \"bridgeOrigin\": \"https://kestrelbox.example\",\n  \"roonHost\": \"10.0.0.2:9330\",\n"
            "  \"sequence\": 0\n}");
  struct stat st {};
  ASSERT_EQ(stat(configFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without -roon-host the stored host is cleared, re-enabling discovery.
  r = run({"-bridge=https://kestrelbox.example", "config"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFile(configFile()), "{\n  \"bridgeOrigin\": \"https://kestrelbox.example\",\n  \"sequence\": 0\n}");
}

TEST_F(Cli, ConfigRejectsBadInputWithoutWriting) {
  // Each command line has one fault, and all of them must be found before config.json is created.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"config"}, "bridge must be an HTTPS origin"},
      {{"-bridge", "http://kestrelbox.example", "config"},
       "bridge requires HTTPS (HTTP allowed for loopback development only)"},
      {{"-bridge", "https://kestrelbox.example", "-roon-host", "core", "config"}, "Roon host must be host:port"},
      {{"-bridge", "https://kestrelbox.example", "-roon-host", "core:0", "config"}, "invalid Roon port"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    expectFailure(r, c.message);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(configFile()));
  }
}

TEST_F(Cli, PairedDirectoryKeepsItsOrigin) {
  {
    // The inner block ends the store's life before the program runs on the same directory.
    auto store = config::Open(dir());
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->Update([](config::Config& c) {
      c.BridgeOrigin = "https://kestrelbox.example";
      c.Token = "secret";
      c.ConnectorID = "c1";
      c.CoreID = "core";
      c.RoonToken = "rt";
    }));
  }
  auto r = run({"-bridge", "https://other.example", "config"});
  expectFailure(r, "bridge is already paired; use a new config directory to change origin");

  // The same origin with a trailing slash is no change, because the comparison uses the trimmed
  // form.
  r = run({"-bridge", "https://kestrelbox.example/", "config"});
  EXPECT_EQ(r.exitCode, 0) << r.err;

  // Only the core id and the Roon token may go; the bridge credentials and the origin have to
  // survive.
  r = run({"reset-roon"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  auto store = config::Open(dir());
  ASSERT_TRUE(store);
  auto c = (*store)->Get();
  EXPECT_EQ(c.CoreID, "");
  EXPECT_EQ(c.RoonToken, "");
  EXPECT_EQ(c.Token, "secret");
  EXPECT_EQ(c.ConnectorID, "c1");
  EXPECT_EQ(c.BridgeOrigin, "https://kestrelbox.example");
}

TEST_F(Cli, SecondCommandFailsAtOnceWhileTheLockIsHeld) {
  // The lock is held by the test process, so the child meets a lock owned by another process, as a
  // second command would.
  auto lock = config::Lock(dir());
  ASSERT_TRUE(lock) << lock.error().message();
  auto r = run({"reset-roon"});
  expectFailure(r, "another connector command is using this config directory");
  (*lock)->release();
  r = run({"reset-roon"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(Cli, SealedConfigNeedsTheCredentialStore) {
  // No command has run yet that would have created the directory, so the test makes it before
  // writing the file.
  ASSERT_EQ(mkdir(dir().c_str(), 0700), 0);
  testing::WriteFile(configFile(), R"({"version":1,"sealed":"AAAA"})");
  auto r = run({"reset-roon"});
  expectFailure(r, "desktop config requires OS credential store");
}

TEST_F(Cli, BadOptionsPrintTheOptionListAndFail) {
  // The last set shows that parsing stops at the first fault: the unknown option wins over the
  // help request after it.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-nope", "config"}, {"-bridge"}, {"-h=1"}, {"--version=2"}, {"-V"}, {"-bogus", "-help"}}) {
    auto r = RunProcess(ConnectorPath(), args);
    EXPECT_EQ(r.exitCode, 1) << args[0];
    EXPECT_NE(r.err.find("-config-dir string"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("private state directory"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
}

// Asked for, help and the version are answers: standard output, status 0, and no directory touched.
TEST_F(Cli, HelpAndVersionAnswerOnStandardOutput) {
  // In the last set -h comes first, so parsing ends there and the unknown option is never reached.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-help"}, {"--help"}, {"-bridge", "https://a.example", "-h", "config"}, {"-h", "-nope"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 0) << args.back() << r.err;
    EXPECT_EQ(r.out.rfind(std::string(kUsage) + "\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("-config-dir string"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-version"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(std::filesystem::exists(dir()));
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"-version"}, {"--version"}, {"-version", "serve"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // KB_VERSION is a string literal macro joined at compile time, so the test and the program
    // have to be built with the same value.
    EXPECT_EQ(r.out, "kestrelbox-roon " KB_VERSION "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(std::filesystem::exists(dir()));
  }
  // After the word they are words, as every option is.
  for (const auto& word : {"-h", "--version"}) expectFailure(run({"serve", word}), kUsage);
}

TEST_F(Cli, DefaultDirectoryComesFromTheUserConfigDirectory) {
  testing::ProcessOptions opts;
  opts.env["XDG_CONFIG_HOME"] = tmp / "xdg";
  auto r = RunProcess(ConnectorPath(), {"-bridge", "https://kestrelbox.example", "config"}, opts);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(tmp / "xdg/kestrelbox-roon/config.json"));

  // std::nullopt removes the variable from the child's environment. With neither variable set, the
  // command fails even though -config-dir is given.
  opts.env["XDG_CONFIG_HOME"] = std::nullopt;
  opts.env["HOME"] = std::nullopt;
  r = RunProcess(ConnectorPath(), {"-config-dir", dir(), "config"}, opts);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("$HOME"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir()));
}

TEST(Options, Parsing) {
  struct Case {
    std::vector<std::string> args;
    cli::ParseOutcome outcome;
    std::string bridge;
    std::vector<std::string> positional;
  } cases[] = {
      {{"-bridge", "https://a", "config"}, cli::ParseOutcome::Ok, "https://a", {"config"}},
      {{"--bridge=https://a=b", "config"}, cli::ParseOutcome::Ok, "https://a=b", {"config"}},
      {{"-bridge", "-roon-host", "x"}, cli::ParseOutcome::Ok, "-roon-host", {"x"}},
      {{"--", "-bridge", "x"}, cli::ParseOutcome::Ok, "", {"-bridge", "x"}},
      {{"-", "config"}, cli::ParseOutcome::Ok, "", {"-", "config"}},
      {{"config", "-bridge", "x"}, cli::ParseOutcome::Ok, "", {"config", "-bridge", "x"}},
      {{"-bridge"}, cli::ParseOutcome::Error, "", {}},
      {{"---bridge", "x"}, cli::ParseOutcome::Error, "", {}},
      {{"-unknown", "x"}, cli::ParseOutcome::Error, "", {}},
      {{"-h"}, cli::ParseOutcome::Help, "", {}},
      {{"--help", "config"}, cli::ParseOutcome::Help, "", {}},
      {{"-version"}, cli::ParseOutcome::Version, "", {}},
      {{"-bridge", "-version", "config"}, cli::ParseOutcome::Ok, "-version", {"config"}},
      {{"-help=yes"}, cli::ParseOutcome::Error, "", {}},
  };
  for (const auto& c : cases) {
    cli::Options o;
    auto r = cli::ParseOptions(c.args, o);
    EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
    // The parsed values are compared only on success; for help, version and errors the outcome
    // alone counts.
    if (c.outcome == cli::ParseOutcome::Ok) {
      EXPECT_EQ(o.bridge, c.bridge);
      EXPECT_EQ(o.positional, c.positional);
    }
  }
}

}  // namespace
}  // namespace kb
