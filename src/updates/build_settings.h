#pragma once
// Values fixed when the program is built (CMake cache variables of this folder).

#include <string_view>

namespace velmora::updates {

struct BuildSettings {
  std::string_view gateway_origin;  // VELMORA_GATEWAY_ORIGIN: https origin of the maker's gateway
  std::string_view site_host;       // VELMORA_SITE_HOST: host of the maker's web site
  std::string_view updater_pubkey;  // VELMORA_UPDATER_PUBKEY: Base64 minisign public-key file; empty = none
};

const BuildSettings& build_settings();

}  // namespace velmora::updates
