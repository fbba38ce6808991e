/*
 * Turns the newest zone list into numbered snapshots and sends covers from a second task. Run
 * masks and hashes the current list, posts it when the hash changed or a refresh is due, and
 * learns from the answer which zones are enabled. Each accepted snapshot becomes an artwork job in
 * a one-slot hand-over, so slow covers never hold up snapshots and a newer job replaces a waiting
 * one. Failures only move the next attempt; the loops end with their context.
 */
#include "bridge/upload.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <chrono>

#include "base/crypto.h"
#include "base/log.h"
#include "bridge/origin.h"
#include "bridge/post.h"
#include "cloud/client.h"
#include "roon/images.h"

namespace kb::bridge {

ZoneList mask(ZoneList zones, const std::set<std::string>& enabled) {
  for (auto& z : zones) {
    if (enabled.count(z.ID)) continue;
    z.NativeFavorite.reset();
    z.State = "stopped";
    z.Track.reset();
  }
  return zones;
}

// The sequence number stays out of the hash: it changes with each upload, so including it would
// make every list look new.
std::array<std::uint8_t, 32> contentHash(const ZoneList& masked) {
  auto encoded = json::Encode(masked);
  std::string content = encoded ? std::move(*encoded) : std::string();
  for (const auto& z : masked) {
    if (!z.Track) continue;
    // The cover's digest, taken when it arrived, stands for its bytes.
    const auto& digest = z.Track->Cover.digest();
    content.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  return crypto::SHA256(content);
}

asio::awaitable<void> Run(Context::Ptr ctx, std::shared_ptr<config::Store> store, Latest<ZoneList>& zones,
                          UploadOptions options) {
  auto ex = co_await asio::this_coro::executor;
  Latest<artworkJob> jobs;
  auto artworkCtx = ctx->child();
  Event artworkDone(ex);
  asio::co_spawn(ex, runArtwork(artworkCtx, jobs, options), [&artworkDone](std::exception_ptr) { artworkDone.set(); });

  const Clock& clock = *options.clock;
  ZoneList current;
  // Empty until the first answer arrives, so the first snapshot carries every zone masked. If the
  // answer enables a zone that is playing, the next pass unmasks it, the hash changes and a second
  // snapshot follows once pauseAfterSuccess is over.
  std::set<std::string> enabled;
  std::optional<std::array<std::uint8_t, 32>> lastHash;
  // Both deadlines start in the past, so the first wake may upload at once.
  MonoTime nextAttempt = clock.monotonic() - std::chrono::hours(1);
  MonoTime refreshAt = nextAttempt;

  // The tick keeps its beat whatever else wakes the loop, so a deferred upload is not pushed back.
  auto nextTick = std::chrono::steady_clock::now() + options.tick;
  for (;;) {
    auto untilTick = std::max<Duration>(nextTick - std::chrono::steady_clock::now(), Duration::zero());
    Wake woke = co_await WaitFirst(ctx, zones, untilTick);
    if (woke == Wake::Done) break;
    if (woke == Wake::Tick) {
      nextTick += options.tick;
      // Beats missed while an upload ran are dropped, not delivered in a burst.
      if (nextTick <= std::chrono::steady_clock::now()) nextTick = std::chrono::steady_clock::now() + options.tick;
    }
    if (woke == Wake::Value) {
      if (auto list = zones.take()) current = std::move(*list);
    }
    MonoTime now = clock.monotonic();
    if (now < nextAttempt) continue;  // before hashing: lists arrive far more often than uploads may go
    ZoneList masked = mask(current, enabled);
    auto hash = contentHash(masked);
    if (lastHash == hash && now < refreshAt) continue;

    config::Config cfg = store->Get();
    if (cfg.Token.empty()) {
      Log("Bridge credentials missing; run pair");
      nextAttempt = now + options.unpairedRetry;
      continue;
    }
    std::uint64_t sequence = 0;
    // The number is stored before the post. A failed post therefore uses up its number and the
    // retry takes a higher one; if storing fails, nothing is sent.
    if (!store->Update([&](config::Config& c) { sequence = ++c.Sequence; })) {
      Log("Cannot persist snapshot sequence; upload deferred");
      nextAttempt = now + options.retry;
      continue;
    }
    Snapshot body{sequence, masked};
    SnapshotAnswer answer;
    Status st = co_await post(ctx, cfg.BridgeOrigin, kSnapshotPath, cfg.Token, body, &answer);
    if (ctx->done()) break;
    if (!st) {
      // A paused gate is an expected state that would repeat with each retry, so it is not logged.
      if (st.error().message() != cloud::ErrRequestsPaused().message()) {
        Log("Snapshot upload failed: " + st.error().message());
      }
      nextAttempt = now + options.retry;
      continue;
    }
    enabled = std::set<std::string>(answer.EnabledZoneIds.begin(), answer.EnabledZoneIds.end());
    // The list was masked with the old set and is masked again with the new one, so a cover goes
    // out only for a zone enabled both before and after this answer. A newly enabled zone had no
    // track in this snapshot; its cover follows with the next.
    offerNewest(jobs, artworkJob{cfg.BridgeOrigin, cfg.Token, sequence, mask(std::move(masked), enabled)});
    MonoTime done = clock.monotonic();
    refreshAt = done + options.refresh;
    nextAttempt = done + options.pauseAfterSuccess;
    // This is the hash of what was sent, under the old enabled set, which is how a changed set
    // triggers another upload.
    lastHash = hash;
  }

  // The artwork task uses this frame's hand-over, so it must end first.
  artworkCtx->cancel();
  co_await artworkDone.wait();
}

asio::awaitable<void> runArtwork(Context::Ptr ctx, Latest<artworkJob>& jobs, const UploadOptions& options) {
  for (;;) {
    Wake woke = co_await WaitFirst(ctx, jobs, std::nullopt);
    if (woke == Wake::Done) co_return;
    auto job = jobs.take();
    if (!job) continue;
    // One budget covers the whole job. With the defaults, three covers that each run into the 3 s
    // timeout use 9 s, leaving the fourth 1 s of the 10 s. A failed cover does not stop the ones
    // after it.
    auto jobCtx = ctx->withTimeout(options.artworkBudget);
    for (const auto& zone : job->zones) {
      if (jobCtx->done()) break;
      if (zone.Track && !zone.Track->Cover.empty()) {
        (void)co_await uploadArtwork(jobCtx, *job, zone, options);
      }
    }
    jobCtx->cancel();
  }
}

asio::awaitable<Status> uploadArtwork(Context::Ptr ctx, const artworkJob& job, const roon::Zone& zone,
                                      const UploadOptions& options) {
  if (auto st = ValidateOrigin(job.origin); !st) co_return st;
  const SharedBytes cover = zone.Track ? zone.Track->Cover : SharedBytes();
  // The zone ID becomes a header value below, hence the length bound and the ban on line breaks.
  if (!roon::ValidateJPEG(cover.str()) || zone.ID.empty() || zone.ID.size() > 128 ||
      zone.ID.find_first_of("\r\n") != std::string::npos) {
    co_return Error("invalid artwork");
  }
  cloud::Request request;
  request.ctx = ctx;
  request.method = "POST";
  request.url = TrimTrailingSlashes(job.origin) + std::string(kArtworkPath);
  if (!cloud::ParseUrl(request.url)) co_return Error("invalid artwork request");
  request.headers.set("Content-Type", "image/jpeg");
  request.headers.set("Authorization", "Bearer " + job.token);
  request.headers.set("X-Zone-Id", zone.ID);
  request.headers.set("X-Snapshot-Sequence", std::to_string(job.sequence));
  request.body = cover.str();
  cloud::HttpClient http(cloud::HttpOptions{.timeout = options.artworkTimeout});
  cloud::Reply reply = co_await cloud::Do(http, std::move(request));
  if (!reply.ok() || !reply.response) co_return Error("artwork upload failed");
  if (reply.response->status < 200 || reply.response->status > 299) co_return Error("artwork upload rejected");
  co_return Status{};
}

}  // namespace kb::bridge
