#pragma once
// Answers the web view's requests for the page from the embedded assets: the path rules with
// their fallbacks, decompression, content types and the page document's policy header.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/shell/page_assets.h"

namespace velmora::shell {

struct AssetReply {
  std::string assetPath;  // the table key that answered
  std::string body;
  std::string contentType;
  std::optional<std::string> csp;  // the Content-Security-Policy header, for HTML documents only
};

// Serves one request path (the URI's path, still percent-encoded). An unknown path answers with
// "/index.html"; without it the request fails with "asset not found: <path>".
std::expected<AssetReply, std::string> serve_page_asset(const PageAssets& assets,
                                                        std::string_view request_path,
                                                        std::string_view configured_csp);

// The configured policy with "'self'" and `script_hashes` added to its "script-src" directive
// (created when missing); the other directives keep their text and order.
std::string policy_with_scripts(std::string_view configured_csp,
                                std::span<const std::string_view> script_hashes);

// The standard content type for a file name's extension.
std::string_view content_type_for(std::string_view path);

// Decodes %XX sequences; any other "%" is kept as it stands.
std::string percent_decode(std::string_view text);

}  // namespace velmora::shell
