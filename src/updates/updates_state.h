#pragma once
// `Updates`: the release selected by the last successful check and the verified package of it,
// shared by the update commands and the start-up task for the life of the process.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/poison_lock.h"
#include "src/updates/http_client.h"
#include "src/updates/minisign.h"
#include "src/updates/release_date.h"

namespace velmora::updates {

// How the updater talks to the release's addresses; handed back with the release for the download.
struct UpdaterRequest {
  MinisignPublicKey key;
  HttpClientConfig http;
};

// A release that the updater found to be an update of the running program.
struct UpdateRelease {
  std::string version;
  std::string runningVersion;
  std::optional<std::string> notes;
  std::optional<ReleaseDate> date;
  std::string downloadUrl;
  std::string signature;  // Base64 of a minisign signature file
  UpdaterRequest request;
};

struct Updates {
  platform::PoisonLock lock;
  std::optional<UpdateRelease> release;         // guarded by lock
  std::optional<std::vector<uint8_t>> package;  // guarded by lock; verified bytes of `release`
};

}  // namespace velmora::updates
