#pragma once
// The maker's gateway: where it is, how request addresses are formed from its origin, and the
// HTTP client that gateway requests use (time-outs, no redirects, no headers of our own).

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "src/updates/http_client.h"

namespace velmora::updates {

struct GatewayConfig {
  std::string origin;   // `gateway_origin`
  std::string ca_file;  // trusted authorities; empty means the system's
  std::chrono::milliseconds timeout{15'000};
  std::chrono::milliseconds connect_timeout{5'000};
};

// The build's gateway origin with the system's certificate store.
GatewayConfig default_gateway_config();

// `origin` parsed, checked to be a plain https origin, without trailing "/", then `path`
// appended unchanged. Fails with "Invalid gateway configuration" or "Gateway must use HTTPS".
std::expected<std::string, std::string> gateway_url(const GatewayConfig& config, std::string_view path);

// A new client for one gateway request; "Cannot initialize gateway client" when it cannot be built.
std::expected<HttpClient, std::string> gateway_client(const GatewayConfig& config);

}  // namespace velmora::updates
