/*
 * Checks the stored origin and token, then runs the Roon loop in the calling coroutine, with the
 * cloud status loop and the upload loop spawned beside it. Zone lists reach the upload loop
 * through a one-slot hand-over, where a newer list replaces a waiting one.
 */
#include "bridge/serve.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "bridge/origin.h"
#include "cloud/client.h"

namespace kb::bridge {

asio::awaitable<Status> ServeCommand(Context::Ptr ctx, std::shared_ptr<config::Store> store, ServeOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto client = cloud::New(store);
  auto cctx = cloud::WithClient(ctx, client);
  asio::co_spawn(ex, client->Run(cctx), [](std::exception_ptr) {});

  config::Config cfg = store->Get();
  if (auto st = ValidateOrigin(cfg.BridgeOrigin); !st) {
    cctx->cancel();
    co_return st;
  }
  if (cfg.Token.empty()) {
    cctx->cancel();
    co_return Error("run pair before serve");
  }

  Latest<ZoneList> zones;
  Event uploadDone(ex);
  asio::co_spawn(ex, Run(cctx, store, zones, options.upload), [&uploadDone](std::exception_ptr e) {
    if (e) Log("upload loop failed");
    uploadDone.set();
  });
  co_await roon::Run(
      cctx, store, [&zones](ZoneList list) { offerNewest(zones, std::move(list)); }, options.roon);
  // The upload loop refers to zones and uploadDone in this frame, so it must finish before the
  // return.
  cctx->cancel();
  co_await uploadDone.wait();
  co_return Status{};
}

}  // namespace kb::bridge
