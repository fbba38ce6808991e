// The request switch and the requests that change settings or ask the network.
#include <optional>
#include <string>

#include "base/crypto.h"
#include "bridge/origin.h"
#include "bridge/post.h"
#include "base/utf8.h"
#include "desktop/engine.h"
#include "roon/discovery.h"
#include "roon/host.h"

namespace kb::desktop {

namespace {

// StorageKey is the store's key as hex text, so initialize() wipes it once it has been decoded.
struct initializePayload {
  std::string StorageKey;
};
template <class V>
void describe(V& v, initializePayload& p) {
  v("storageKey", p.StorageKey);
}

struct pairPayload {
  std::string Code;
  bool Replace = false;
};
template <class V>
void describe(V& v, pairPayload& p) {
  v("code", p.Code);
  v("replace", p.Replace);
}

// The two optionals leave their setting unchanged when absent. The two strings are written each
// time, so an empty RoonHost removes the fixed host and goes back to discovery.
struct configurePayload {
  std::string BridgeOrigin;
  std::string RoonHost;
  std::optional<bool> RoonEnabled;
  std::optional<bool> AppleMusicEnabled;
};
template <class V>
void describe(V& v, configurePayload& p) {
  v("bridgeOrigin", p.BridgeOrigin);
  v("roonHost", p.RoonHost);
  v("roonEnabled", p.RoonEnabled);
  v("appleMusicEnabled", p.AppleMusicEnabled);
}

// Gives ReadPayload a target without fields, so discoverRoon can still refuse a payload that does
// not read.
struct emptyPayload {};
template <class V>
void describe(V&, emptyPayload&) {}

struct discoveryData {
  bool Found = true;
  std::string Host;
};
template <class V>
void describe(V& v, discoveryData& d) {
  v("found", d.Found);
  v("host", d.Host);
}

// Accepts digits of either case and turns each pair into one byte: "4f" gives 4 << 4 | 15 = 79.
// Odd length or a foreign character yields nothing, while empty text yields an empty string, which
// initialize() rejects by its size.
std::optional<std::string> hexDecode(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // The bytes decoded so far are part of a key, so they are wiped before the buffer is freed.
      crypto::Wipe(out);
      return std::nullopt;
    }
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

// Reads the status at the moment of the reply, so a handler calls it last, after its change has
// taken effect.
Result Engine::ok() const {
  auto encoded = json::Encode(status());
  return Result::Success(json::Raw{encoded ? std::move(*encoded) : std::string()});
}

// The order of the checks is a contract: past the store_ test the handlers use store_ without
// checking it again, so a new request that needs the store belongs below that line. Failures come
// back as short codes in the Result.
asio::awaitable<Result> Engine::dispatch(Context::Ptr ctx, const Message& m) {
  if (m.V != kVersion || m.ID.empty() || m.ID.size() > kMaxID) co_return Result::Fail("invalid_request");
  if (m.Type == "initialize") co_return initialize(m);
  if (!store_) co_return Result::Fail("not_initialized");
  const std::string& t = m.Type;
  if (t == "status") co_return ok();
  if (t == "start") {
    if (auto st = start(ctx); !st) co_return Result::Fail(st.error().message());
    co_return ok();
  }
  if (t == "stop") {
    if (auto st = co_await stop(); !st) co_return Result::Fail("stop_timeout");
    co_return ok();
  }
  if (t == "pair") co_return co_await pair(ctx, m);
  if (t == "configure") co_return co_await configure(ctx, m);
  if (t == "resetRoon") co_return co_await resetRoon(ctx);
  if (t == "retryCloud") co_return retryCloud();
  if (t == "discoverRoon") co_return co_await discoverRoon(ctx, m);
  if (t == "nativeSnapshot") co_return nativeSnapshot(m);
  if (t == "nativeResult") co_return nativeResult(m);
  co_return Result::Fail("unsupported_command");
}

Result Engine::initialize(const Message& m) {
  if (store_) return Result::Fail("already_initialized");
  initializePayload p;
  auto read = ReadPayload(m.Payload, p);
  auto key = read ? hexDecode(p.StorageKey) : std::nullopt;
  // Wiped before the outcome is looked at, so the failing paths drop the hex text too.
  crypto::Wipe(p.StorageKey);
  if (!read) return Result::Fail("invalid_request");
  if (!key || key->size() != crypto::kKeySize) {
    if (key) crypto::Wipe(*key);
    return Result::Fail("invalid_storage_key");
  }
  auto opened = config::OpenEncrypted(dir_, *key);
  crypto::Wipe(*key);
  if (!opened) return Result::Fail("cannot_unlock_config");
  store_ = *opened;
  if (store_->Get().BridgeOrigin.empty()) {
    std::string origin = options_.defaultOrigin;
    // Tests for an empty origin again inside the update, where the store's mutex is held and c is
    // the current config.
    auto saved = store_->Update([&](config::Config& c) {
      if (c.BridgeOrigin.empty()) c.BridgeOrigin = origin;
    });
    if (!saved) {
      // Without this reset a second initialize would be answered with "already_initialized".
      store_.reset();
      return Result::Fail("config_save_failed");
    }
  }
  return ok();
}

// Drops the error of start() because the caller is already reporting the failure that led here.
void Engine::restore(Context::Ptr ctx, bool wasRunning) {
  if (wasRunning) (void)start(ctx);
}

// Claims a pairing with the engine stopped. A failed claim or save starts it again if it ran
// before; after a success it stays stopped until a start request arrives.
asio::awaitable<Result> Engine::pair(Context::Ptr ctx, const Message& m) {
  pairPayload p;
  if (!ReadPayload(m.Payload, p)) co_return Result::Fail("invalid_pairing_code");
  std::string code(utf8::TrimSpace(p.Code));
  // The minimum applies to the trimmed code and the maximum to the raw text: six characters
  // between spaces pass, five do not.
  if (code.size() < kMinPairingCode || p.Code.size() > kMaxPairingCode) co_return Result::Fail("invalid_pairing_code");
  if (!store_->Get().Token.empty() && !p.Replace) co_return Result::Fail("already_paired");

  // Must be read before stop(), after which running() is false.
  bool wasRunning = running();
  if (auto st = co_await stop(); !st) co_return Result::Fail("stop_timeout");

  // The claim writes into a copy that never reaches the disk; the real config changes in one update.
  auto scratch = config::Store::InMemory(store_->Get());
  std::string name = options_.hostName();
  if (name.size() > kMaxHostName) name.resize(kMaxHostName);
  if (auto st = co_await bridge::Claim(ctx, *scratch, code, name); !st) {
    restore(ctx, wasRunning);
    co_return Result::Fail("pairing_failed");
  }
  config::Config claimed = scratch->Get();
  // Replaces the whole config. The copy was therefore taken after stop(), so that settings saved
  // by the loops while they wound down are not overwritten with older values.
  if (!store_->Update([&](config::Config& c) { c = claimed; })) {
    restore(ctx, wasRunning);
    co_return Result::Fail("config_save_failed");
  }
  co_return ok();
}

// Checks everything before stopping, so a refused request leaves a running engine alone. The stop
// and restart are needed because start() hands the loops a copy of the settings, which would not
// show the change.
asio::awaitable<Result> Engine::configure(Context::Ptr ctx, const Message& m) {
  configurePayload p;
  if (!ReadPayload(m.Payload, p)) co_return Result::Fail("invalid_origin");
  // The origin is stored without trailing slashes, so that is the form that must pass.
  std::string origin = bridge::TrimTrailingSlashes(p.BridgeOrigin);
  if (!bridge::ValidateOrigin(origin)) co_return Result::Fail("invalid_origin");
  if (!p.RoonHost.empty() && !roon::ValidateHost(p.RoonHost)) co_return Result::Fail("invalid_roon_host");
  config::Config cfg = store_->Get();
  // While a token is stored the origin cannot change. Both sides are trimmed, so a trailing slash
  // alone does not count as a difference.
  if (!cfg.Token.empty() && origin != bridge::TrimTrailingSlashes(cfg.BridgeOrigin)) {
    co_return Result::Fail("paired_origin_locked");
  }

  bool wasRunning = running();
  if (auto st = co_await stop(); !st) co_return Result::Fail("stop_timeout");
  auto saved = store_->Update([&](config::Config& c) {
    c.BridgeOrigin = origin;
    c.Host = p.RoonHost;
    // The request says enabled and the config says disabled: RoonEnabled false is stored as
    // RoonDisabled true.
    if (p.RoonEnabled) c.RoonDisabled = !*p.RoonEnabled;
    if (p.AppleMusicEnabled) c.AppleMusicEnabled = *p.AppleMusicEnabled;
  });
  if (!saved) {
    restore(ctx, wasRunning);
    co_return Result::Fail("config_save_failed");
  }
  if (wasRunning) {
    if (auto st = start(ctx); !st) co_return Result::Fail(st.error().message());
  }
  co_return ok();
}

// Forgets the Core and its token but keeps the fixed host and the pairing. The engine is stopped
// first so that the Roon loop is not working with the values being cleared.
asio::awaitable<Result> Engine::resetRoon(Context::Ptr ctx) {
  bool wasRunning = running();
  if (auto st = co_await stop(); !st) co_return Result::Fail("stop_timeout");
  auto saved = store_->Update([](config::Config& c) {
    c.CoreID.clear();
    c.RoonToken.clear();
  });
  if (!saved) {
    restore(ctx, wasRunning);
    co_return Result::Fail("config_save_failed");
  }
  if (wasRunning) {
    if (auto st = start(ctx); !st) co_return Result::Fail(st.error().message());
  }
  co_return ok();
}

Result Engine::retryCloud() {
  // There is no client before the first start; the request then succeeds without doing anything.
  if (cloud_) cloud_->Retry();
  return ok();
}

asio::awaitable<Result> Engine::discoverRoon(Context::Ptr ctx, const Message& m) {
  emptyPayload p;
  if (!ReadPayload(m.Payload, p)) co_return Result::Fail("invalid_request");
  auto limited = ctx->withTimeout(kDiscoverBudget);
  auto found = co_await options_.discover(limited, store_->Get().CoreID);
  limited->cancel();
  if (!found) {
    co_return Result::Fail(roon::IsPermissionError(found.error()) ? "local_network_denied" : "roon_not_found");
  }
  // Applies the check that configure() applies to RoonHost, so a host reported here can be sent
  // back in a configure request.
  if (!roon::ValidateHost(*found)) co_return Result::Fail("roon_not_found");
  auto data = json::Encode(discoveryData{true, *found});
  co_return Result::Success(json::Raw{data ? std::move(*data) : std::string()});
}

}  // namespace kb::desktop
