#pragma once
// The updater: asks the channel endpoint for a release description, decides whether it offers
// a newer version than the running one, and verifies downloaded packages against the key.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/updates/updates_state.h"

namespace velmora::updates {

// The "updater" section of the application configuration.
struct UpdaterSection {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public-key file
};

// The platform names the updater fills in and looks up in a release description.
inline constexpr std::string_view kUpdateTarget = "linux";
inline constexpr std::string_view kUpdateArch = "x86_64";
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

struct Updater {
  std::string endpoint;  // with the {{target}}, {{arch}} and {{current_version}} placeholders
  std::string running_version;
  UpdaterRequest request;
};

// Fails when the key does not parse, the endpoint is not https, or the platform is unsupported.
std::expected<Updater, std::string> make_updater(const UpdaterSection& section, const std::string& endpoint,
                                                 const std::string& running_version,
                                                 const std::string& ca_file,
                                                 const TransferLimits& limits = {});

// The endpoint with its placeholders filled (raw or percent-encoded braces).
std::string fill_endpoint(std::string_view endpoint, std::string_view version);

// Reads a release description (the JSON body of a 2xx answer): nothing when it is not newer
// than `running_version`.
std::expected<std::optional<UpdateRelease>, std::string> read_release(std::string_view body,
                                                                      const Updater& updater);

// GET of the endpoint: 204 means no update; other 2xx bodies are read with read_release.
std::expected<std::optional<UpdateRelease>, std::string> run_update_check(const Updater& updater);

// The name a release's package is published and signed under: "velmora-<version>-installer".
std::string published_package_name(std::string_view version);

// The verified package belongs to `release`: its signed trusted comment names the release's
// published file, so an old package signed for another version cannot be offered as this one.
std::expected<void, std::string> check_signed_for(std::string_view trusted_comment,
                                                  const UpdateRelease& release);

// Refuses a version that is not newer than `running_version`.
std::expected<void, std::string> check_newer(std::string_view version, std::string_view running_version);

// The most bytes the release's package may have: its stated size, within the fixed limit.
uint64_t package_limit(const UpdateRelease& release);

// Whether `url` may carry a package: an absolute https URL.
std::expected<void, std::string> check_download_url(std::string_view url);

}  // namespace velmora::updates
