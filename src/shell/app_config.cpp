/*
 * Assembles the application's configuration from fixed product values and three build settings;
 * app_config() builds it once and hands out references to that single object.
 */
#include "src/shell/app_config.h"

#include "shell_build_settings.inc"

namespace velmora::shell {

AppConfig build_app_config(std::string_view site_host, std::string_view gateway_origin,
                           std::string_view updater_pubkey) {
  AppConfig c;
  c.productName = "Velmora";
  c.version = "0.1.2";
  c.identifier = "pl.halvertin.velmora";
  c.packageName = "velmora-desktop";
  c.window = WindowConfig{"main", "index.html", "Velmora by Halvertin", 1440, 960, 1000, 700};
  // Must be set before the policy below, which reads it for the image source.
  c.siteHost = std::string(site_host);
  // The command channel's two origins keep their fixed names; the bridge posts its calls to the
  // program's own scheme.
  c.csp = "default-src 'self'; img-src 'self' blob: data: https://" + c.siteHost +
          "/media/velmora/; style-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost velmora:";
  // With an empty key the updater stays unset. The origin has to come without a trailing slash,
  // and the {{...}} parts stay in the endpoint as literal text.
  if (!updater_pubkey.empty()) {
    c.updater = UpdaterConfig{std::string(gateway_origin) +
                                  "/v1/apps/velmora/updates/stable/{{target}}/{{arch}}/{{current_version}}",
                              std::string(updater_pubkey)};
  }
  return c;
}

const AppConfig& app_config() {
  // Built on the first call; C++ guards this initialisation against concurrent callers, and the
  // reference stays valid until the program exits.
  static const AppConfig config = build_app_config(kSiteHost, kGatewayOrigin, kUpdaterPubkey);
  return config;
}

}  // namespace velmora::shell
