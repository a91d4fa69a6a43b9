#pragma once
// open_app_link: the pages of the maker's web site, opened in the user's browser.

#include <string>
#include <string_view>

#include "src/app/answer.h"
#include "src/app/app.h"

namespace velmora::app {

// The page of `kind` on the maker's site: "website", "product", "terms", "privacy"; nothing else.
std::optional<std::string> app_link_address(std::string_view site_base, std::string_view kind);

// Opens app_link_address with the system's handler; "Unsupported application link" otherwise.
Answer open_app_link(App& app, std::string_view kind);

}  // namespace velmora::app
