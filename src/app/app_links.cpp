/*
 * Maps a fixed set of page words to addresses under the site base and hands the result to the
 * desktop's handler; the word itself never becomes part of an address.
 */
#include "src/app/app_links.h"

#include "src/app/messages.h"

namespace velmora::app {

std::optional<std::string> app_link_address(std::string_view site_base, std::string_view kind) {
  std::string base(site_base);
  if (kind == "website") return base;
  if (kind == "product") return base + "/apps/velmora";
  if (kind == "terms") return base + "/apps/velmora/terms";
  if (kind == "privacy") return base + "/apps/velmora/privacy";
  return std::nullopt;
}

Answer open_app_link(App& app, std::string_view kind) {
  auto address = app_link_address(app.info.siteBase, kind);
  // Checked before the handler, so an unknown kind gets the same error on a desktop without one.
  if (!address) return std::unexpected(std::string(kUnsupportedAppLink));
  if (!app.desktop.open_url) return std::unexpected(std::string(kNoLinkHandler));
  return to_answer(app.desktop.open_url(*address));
}

}  // namespace velmora::app
