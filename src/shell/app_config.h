#pragma once
// The application configuration built into the executable: product, version, identifier, the one
// window and the content security policy under which its page runs.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::shell {

struct WindowConfig {
  std::string label;  // "main"
  std::string page;   // the page document among the embedded assets
  std::string title;
  int width = 0;
  int height = 0;
  int minWidth = 0;
  int minHeight = 0;
};

// The "updater" plugin section; present only in builds with an updater key.
struct UpdaterConfig {
  std::string endpoint;  // the stable channel's, with its {{target}}/{{arch}}/{{current_version}}
  std::string pubkey;    // Base64 of a minisign public-key file
};

struct AppConfig {
  std::string productName;
  std::string version;
  std::string identifier;
  std::string packageName;
  WindowConfig window;
  std::string csp;       // the configured policy; the page document's header adds "script-src"
  std::string siteHost;  // host of the maker's web site
  std::optional<UpdaterConfig> updater;
};

// Builds the configuration from the build settings.
AppConfig build_app_config(std::string_view site_host, std::string_view gateway_origin,
                           std::string_view updater_pubkey);

// The configuration of this build (the CMake cache variables VELMORA_SITE_HOST,
// VELMORA_GATEWAY_ORIGIN and VELMORA_UPDATER_PUBKEY).
const AppConfig& app_config();

}  // namespace velmora::shell
