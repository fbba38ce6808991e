// The supervisor against stand-in connectors that attack the companion: children left behind, an input that is
// never read, output floods.
#include <gtest/gtest.h>
#include <signal.h>

#include <QFile>
#include <QStringList>
#include <utility>

#include "protocol/ipc_error.h"
#include "supervisor_harness.h"

namespace kb::supervisor {
using protocol::Envelope;
namespace {

using namespace companion::testing;
using namespace std::chrono_literals;

const QString kNoResponse = QStringLiteral("Connector did not respond. Reconnecting…");

// True while the process exists and has not ended (a zombie counts as ended).
bool alive(qint64 pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (pid <= 0 || !stat.open(QIODevice::ReadOnly)) return false;
  const QByteArray text = stat.readAll();
  const qsizetype close = text.lastIndexOf(')');
  return close > 0 && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

qint64 readPid(const QString& path) {
  qint64 pid = 0;
  waitFor([&] {
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) pid = file.readAll().trimmed().toLongLong();
    return pid > 0;
  });
  return pid;
}

// Keeps the event loop turning for a while, for checks that nothing more happens.
void settle(std::chrono::milliseconds span = 300ms) {
  waitFor([] { return false; }, span);
}

// Log lines of this process, for checks of how often something is said.
QStringList* logged = nullptr;
void capture(QtMsgType, const QMessageLogContext&, const QString& message) { logged->append(message); }

class LogCapture {
 public:
  LogCapture() {
    logged = &lines;
    previous_ = qInstallMessageHandler(capture);
  }
  ~LogCapture() {
    qInstallMessageHandler(previous_);
    logged = nullptr;
  }
  int count(const QString& part) const {
    return int(std::count_if(lines.begin(), lines.end(), [&](const QString& line) { return line.contains(part); }));
  }
  QStringList lines;

 private:
  QtMessageHandler previous_;
};

TEST(HostileConnector, WhatItStartedEndsWithItAndNeverHoldsTheMainThread) {
  struct Case {
    const char* variant;
    bool shutdown;  // else the connector exits by itself
  };
  const Case cases[] = {
      {"exit", false},    // its child stays in its group
      {"escape", false},  // its child leaves the group: only closing the pipe ends it
      {"stay", true},     // stopped while it runs
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    SupervisorHarness h(QStringLiteral(KB_STANDIN_PATH));
    h.setMode((std::string("fork-and-flood ") + c.variant).c_str());
    h.supervisor->launch();
    const qint64 child = readPid(h.dir.file("grandchild.pid"));
    ASSERT_GT(child, 0);
    if (c.shutdown) {
      ASSERT_TRUE(h.waitForReady());
      h.supervisor->shutdown();
    }
    // The end is handled although the child still writes into the output.
    EXPECT_TRUE(h.waitForExit());
    EXPECT_TRUE(waitFor([&] { return !alive(child); })) << "the connector's child outlived it";
    if (alive(child)) ::kill(pid_t(child), SIGKILL);
  }
}

TEST(HostileConnector, ConnectorThatStopsReadingIsStoppedOnceItsInputBacksUp) {
  SupervisorHarness h(QStringLiteral(KB_STANDIN_PATH));
  HelperSupervisor& s = *h.supervisor;
  h.setMode("stop-reading");
  s.launch();
  ASSERT_TRUE(h.waitForReady());
  const qint64 pid = s.processId();
  // Answers to its commands, each echoing a 200,000-byte generation as the model does, pile up unread.
  const QString generation(200000, u'g');
  int sent = 0;
  for (; sent < 40 && !h.messages.contains(kNoResponse); ++sent) {
    s.reply(Envelope(QStringLiteral("cmd-%1").arg(sent), "nativeResult", {{"ok", false}, {"generation", generation}}));
    QCoreApplication::processEvents();
  }
  ASSERT_TRUE(h.messages.contains(kNoResponse)) << "40 answers of 200 KB queued, the connector never stopped";
  // Sixteen lines of the longest kind (4 MiB), and the pipe's own room, hold about 21 such answers.
  EXPECT_LE(sent, 23);
  EXPECT_FALSE(s.ready());
  ASSERT_TRUE(h.waitForExit());
  EXPECT_FALSE(alive(pid));
  // A stuck connector is relaunched with the usual backoff.
  EXPECT_EQ(s.message(), QStringLiteral("Connector stopped. Reconnecting…"));
  EXPECT_TRUE(s.restartScheduled());
  h.clock->advance(1s);
  EXPECT_NE(s.processId(), 0);
}

TEST(HostileConnector, FloodsAreReadWithinABudgetPerSecond) {
  LogCapture log;
  SupervisorHarness h(QStringLiteral(KB_STANDIN_PATH));
  HelperSupervisor& s = *h.supervisor;
  h.setMode("flood");
  s.launch();
  ASSERT_TRUE(h.waitForReady());
  const auto lines = [&] { return qint64(s.status().value("n").number().value_or(-1)) + 1; };
  // Bytes of the first `count` status lines the stand-in writes.
  const auto bytesOf = [](qint64 count) {
    qint64 bytes = 0;
    for (qint64 n = 0; n < count; ++n)
      bytes += QByteArray(R"({"v":1,"id":"s","type":"status","payload":{"n":)" + QByteArray::number(n) + "}}\n").size();
    return bytes;
  };
  const auto diagnosticsWritten = [&] {
    QFile file(h.dir.file("diagnostics.count"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
  };

  qint64 previous = 0;
  for (int second = 0; second < 2; ++second) {
    SCOPED_TRACE(second);
    // Reading stops until the clock moves on.
    qint64 read = lines();
    ASSERT_TRUE(waitFor([&] {
      settle(200ms);
      return std::exchange(read, lines()) == read;
    }));
    // All of the budget was used, give or take the reply to "initialize" and part lines.
    EXPECT_LE(bytesOf(read) - bytesOf(previous), HelperSupervisor::kOutputBudget + 64);
    EXPECT_GE(bytesOf(read) - bytesOf(previous), HelperSupervisor::kOutputBudget - 256);
    // The stand-in's diagnostics stop once the pipe is full: what was read plus one pipe.
    EXPECT_LE(diagnosticsWritten(), (second + 1) * HelperSupervisor::kDiagnosticsBudget + 2 * 65536);
    // Said once per second, not per read.
    EXPECT_EQ(log.count("connector diagnostics over"), second + 1) << log.lines.join('\n').toStdString();
    EXPECT_EQ(log.count("connector output over"), second + 1);
    previous = read;
    h.clock->advance(1s);
    ASSERT_TRUE(waitFor([&] { return lines() > read; }));
  }
}

}  // namespace
}  // namespace kb::supervisor

namespace kb::supervisor {
namespace {

using protocol::JSONLDecoder;
using protocol::JSONObject;
using protocol::JSONValue;

// A command can carry values that read fine and come out longer when written again: 52,400 numbers written 1e-7
// come back as 1e-07. Its answer echoes them, so it cannot be written as it is; the command still gets an answer.
TEST(NativeResultLine, AnAnswerThatGrowsStillAnswersItsCommand) {
  QByteArray numbers = "[";
  for (int i = 0; i < 52'400; ++i) numbers += i ? ",1e-7" : "1e-7";
  numbers += "]";
  const QByteArray line = R"({"v":1,"id":"cmd-1","type":"nativeCommand","payload":{"generation":)" + numbers +
                          R"(,"nativeGeneration":"run-1","action":"getFavorite"}})" + "\n";
  ASSERT_LT(line.size(), protocol::kLineLimit);
  JSONLDecoder decoder;
  const QList<Envelope> commands = decoder.append(line);
  ASSERT_EQ(commands.size(), 1);
  const Envelope& command = commands[0];

  const Envelope answer(command.id, "nativeResult",
                        {{"ok", false},
                         {"code", "native_bridge_unavailable"},
                         {"generation", command.payload.value("generation")},
                         {"nativeGeneration", command.payload.value("nativeGeneration")}});
  EXPECT_THROW(answer.encodedLine(), protocol::IPCError);
  const std::optional<QByteArray> written = HelperSupervisor::nativeResultLine(answer);
  ASSERT_TRUE(written);
  EXPECT_EQ(Envelope::fromJSON(written->chopped(1)),
            Envelope("cmd-1", "nativeResult",
                     {{"ok", false}, {"code", "invalid_native_command"}, {"nativeGeneration", "run-1"}}));

  // An answer that fits goes as it is; one for an id the connector would refuse is not written at all.
  const Envelope plain("cmd-2", "nativeResult", {{"ok", true}, {"data", JSONObject{{"favorited", true}}}});
  EXPECT_EQ(HelperSupervisor::nativeResultLine(plain), plain.encodedLine());
  EXPECT_FALSE(HelperSupervisor::nativeResultLine(Envelope(QString(129, u'x'), "nativeResult", {{"ok", true}})));
}

}  // namespace
}  // namespace kb::supervisor
