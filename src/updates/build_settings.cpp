/*
 * Gathers the build's constants into one object that lives as long as the program.
 */
#include "src/updates/build_settings.h"

#include "build_settings_values.inc"

namespace velmora::updates {

const BuildSettings& build_settings() {
  static constexpr BuildSettings kSettings{kGatewayOrigin, kSiteHost, kUpdaterPubkey};
  return kSettings;
}

}  // namespace velmora::updates
