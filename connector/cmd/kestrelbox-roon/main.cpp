// kestrelbox-roon: parses the options, takes the state directory's lock and runs one word.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "bridge/serve.h"
#include "bridge/post.h"
#include "config/store.h"
#include "base/system.h"
#include "desktop/engine.h"
#include "options.h"
#include "words.h"

namespace asio = boost::asio;
using kb::Context;
using kb::Error;
using kb::Status;

namespace {

using Word = std::function<asio::awaitable<Status>(Context::Ptr)>;

// Runs a word on the event loop with a context that ends on SIGINT or SIGTERM.
Status runWithSignals(const Word& word) {
  asio::io_context io;
  auto ctx = Context::Background(io.get_executor());
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([ctx](const boost::system::error_code& ec, int) {
    if (!ec) ctx->cancel();
  });
  Status result;
  std::exception_ptr failure;
  asio::co_spawn(io, word(ctx), [&](std::exception_ptr e, Status st) {
    failure = e;
    result = std::move(st);
    ctx->cancel();
    signals.cancel();
    io.stop();
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return result;
}

Status runWord(const kb::cli::Options& options) {
  const std::string& word = options.positional[0];
  if (word == "desktop") {
    // A companion that went away shows up as a failed write, not as a signal.
    std::signal(SIGPIPE, SIG_IGN);
    // The storage key arrives on standard input: from here on no dump may carry it.
    if (auto st = kb::KeepOutOfDumps(); !st) return st;
    const std::string& dir = options.configDir;
    return runWithSignals(
        [&dir](Context::Ptr ctx) { return kb::desktop::Run(ctx, dir, STDIN_FILENO, STDOUT_FILENO); });
  }
  auto store = kb::config::Open(options.configDir);
  if (!store) return store.error();
  if (word == "config") return kb::cli::ConfigWord(**store, options, stdout);
  if (word == "reset-roon") return kb::cli::ResetRoonWord(**store);
  // Words that run on the event loop are dispatched here.
  if (word == "pair") {
    kb::config::Store& s = **store;
    return runWithSignals([&s](Context::Ptr ctx) { return kb::bridge::PairCommand(ctx, s, STDIN_FILENO, stdout); });
  }
  if (word == "serve") {
    auto shared = *store;
    return runWithSignals([shared](Context::Ptr ctx) { return kb::bridge::ServeCommand(ctx, shared); });
  }
  return Error("unknown command");
}

}  // namespace

int main(int argc, char** argv) {
  // One allocator arena: the event loop does nearly all the work and the stdin reader is the only
  // other thread, so a second arena would only hold pages of its own.
  mallopt(M_ARENA_MAX, 1);
  std::string userDir, error;
  if (!kb::cli::UserConfigDir(userDir, error)) {
    kb::Log(error);
    return 1;
  }
  kb::cli::Options options;
  options.configDir = userDir + "/kestrelbox-roon";
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = kb::cli::ParseOptions(args, options);
  switch (parsed.outcome) {
    case kb::cli::ParseOutcome::Ok:
      break;
    case kb::cli::ParseOutcome::Version:
      std::fputs(kb::cli::VersionLine().c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case kb::cli::ParseOutcome::Help: {
      // Asked for: the usage and the option list go to standard output, and that is success.
      std::string text = std::string(kb::cli::kUsage) + "\n" + kb::cli::OptionUsage(userDir + "/kestrelbox-roon");
      std::fputs(text.c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    case kb::cli::ParseOutcome::Error: {
      std::string text = parsed.error + "\n" + kb::cli::OptionUsage(userDir + "/kestrelbox-roon");
      std::fputs(text.c_str(), stderr);
      return 1;
    }
  }
  if (options.positional.size() != 1) {
    kb::Log(kb::cli::kUsage);
    return 1;
  }
  auto lock = kb::config::Lock(options.configDir);
  if (!lock) {
    kb::Log(lock.error().message());
    return 1;
  }
  Status st = runWord(options);
  (*lock)->release();
  if (!st) {
    kb::Log(st.error().message());
    return 1;
  }
  return 0;
}
