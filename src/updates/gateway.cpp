/*
 * Turns a gateway configuration into the two things a request needs: a full address from
 * gateway_url and a client from gateway_client. Both replace the underlying error with a fixed
 * message.
 */
#include "src/updates/gateway.h"

#include "src/updates/build_settings.h"
#include "src/updates/messages.h"
#include "src/updates/url.h"

namespace velmora::updates {

GatewayConfig default_gateway_config() {
  GatewayConfig config;
  config.origin = std::string(build_settings().gateway_origin);
  return config;
}

std::expected<std::string, std::string> gateway_url(const GatewayConfig& config, std::string_view path) {
  auto url = parse_url(config.origin);
  if (!url) return std::unexpected(std::string(kInvalidGatewayConfiguration));
  if (url->scheme != "https" || !url->host || url->host->empty() || url->has_credentials() || url->query ||
      url->fragment) {
    return std::unexpected(std::string(kGatewayMustUseHttps));
  }
  // All trailing slashes go, so the caller's path has to bring its own: ".../prefix//" and "/v1/x"
  // give ".../prefix/v1/x".
  std::string text = serialize_url(*url);
  while (!text.empty() && text.back() == '/') text.pop_back();
  text += path;
  return text;
}

std::expected<HttpClient, std::string> gateway_client(const GatewayConfig& config) {
  HttpClientConfig http;
  http.timeout = config.timeout;
  http.connect_timeout = config.connect_timeout;
  http.follow_redirects = false;
  http.https_only = true;
  http.ca_file = config.ca_file;
  auto client = HttpClient::create(std::move(http));
  if (!client) return std::unexpected(std::string(kCannotInitializeGatewayClient));
  return client;
}

}  // namespace velmora::updates
