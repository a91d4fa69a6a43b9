#pragma once
// An absolute URL parsed by the rules of the WHATWG URL Standard, for the addresses the updater
// and the gateway client use: scheme and host lower-cased, default ports dropped, paths
// percent-encoded and dot segments resolved.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::updates {

struct Url {
  std::string scheme;                   // lower case, without ":"
  std::string username;                 // percent-encoded
  std::string password;                 // percent-encoded
  std::optional<std::string> host;      // serialised host; absent for URLs without authority
  std::optional<uint16_t> port;         // absent when not given or the scheme's default
  std::string path;                     // "/a/b" for special schemes, opaque text otherwise
  std::optional<std::string> query;     // without "?"; present but empty after a bare "?"
  std::optional<std::string> fragment;  // without "#"

  bool has_credentials() const { return !username.empty() || !password.empty(); }
};

// Parses an absolute URL; fails with the parser's message (for example "relative URL without a base").
std::expected<Url, std::string> parse_url(std::string_view input);

// The URL's serialisation ("href").
std::string serialize_url(const Url& url);

}  // namespace velmora::updates
