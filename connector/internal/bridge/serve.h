#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "base/context.h"
#include "bridge/upload.h"
#include "config/store.h"
#include "roon/session.h"

namespace kb::bridge {

struct ServeOptions {
  UploadOptions upload;
  roon::Options roon;
};

// The word `serve`: the Roon loop on this task, the upload loop and the cloud status loop beside
// it, until ctx ends. Errors: the stored origin's check, "run pair before serve".
asio::awaitable<Status> ServeCommand(Context::Ptr ctx, std::shared_ptr<config::Store> store, ServeOptions options = {});

}  // namespace kb::bridge
