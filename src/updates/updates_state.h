#pragma once
// `Updates`: the release selected by the last successful check and the verified package of it,
// shared by the update commands and the start-up task for the life of the process.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/platform/poison_lock.h"
#include "src/updates/http_client.h"
#include "src/updates/minisign.h"
#include "src/updates/package_file.h"
#include "src/updates/release_date.h"

namespace velmora::updates {

// What the updater accepts from the gateway. A transfer slower than low_speed_bytes a second
// over low_speed_time ends; a slow one that keeps above it goes on.
struct TransferLimits {
  uint64_t package_bytes = uint64_t{512} << 20;  // unless the release states a smaller size
  uint64_t description_bytes = 1 << 20;
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{30};
};

// How the updater talks to the release's addresses; handed back with the release for the download.
struct UpdaterRequest {
  MinisignPublicKey key;
  HttpClientConfig http;
  TransferLimits limits;
};

// A release that the updater found to be an update of the running program.
struct UpdateRelease {
  std::string version;
  std::string runningVersion;
  std::optional<std::string> notes;
  std::optional<ReleaseDate> date;
  std::string downloadUrl;
  std::string signature;         // Base64 of a minisign signature file
  std::optional<uint64_t> size;  // the package's length, when the release description states it
  UpdaterRequest request;
};

struct Updates {
  platform::PoisonLock lock;
  std::optional<UpdateRelease> release;  // guarded by lock
  std::optional<PackageFile> package;    // guarded by lock; the verified package of `release`
};

}  // namespace velmora::updates
