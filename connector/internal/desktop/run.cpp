/*
 * Runs the message loop between an input and an output descriptor. The reader yields one message
 * at a time, the engine dispatches it, and its result goes out under the same ID before the next
 * message is read. When the loop returns, the engine is stopped before the loop's status is handed
 * back.
 */
#include <boost/asio/this_coro.hpp>

#include "base/crypto.h"
#include "desktop/engine.h"
#include "desktop/reader.h"

namespace kb::desktop {

namespace {

asio::awaitable<kb::Status> serve(Context::Ptr ctx, Engine& engine, lineReader& reader) {
  for (;;) {
    auto event = co_await reader.next(ctx);
    // No event ends the loop with an OK status; an event that holds a Status ends it with that
    // status.
    if (!event) co_return kb::Status();
    if (auto* report = std::get_if<kb::Status>(&*event)) co_return *report;
    Message& message = std::get<Message>(*event);
    Result result = co_await engine.dispatch(ctx, message);
    if (message.Payload) json::Wipe(*message.Payload);  // it may hold the storage key
    if (!engine.emit(message.ID, "result", result)) co_return Error(std::string(kPipeClosed));
  }
}

}  // namespace

asio::awaitable<kb::Status> Run(Context::Ptr ctx, std::string dir, int in, int out, Options options) {
  auto executor = co_await asio::this_coro::executor;
  Engine engine(std::move(dir), out, executor, std::move(options));
  lineReader reader(in, executor);
  reader.start();
  kb::Status result = co_await serve(ctx, engine, reader);
  (void)co_await engine.stop();
  co_return result;
}

}  // namespace kb::desktop
