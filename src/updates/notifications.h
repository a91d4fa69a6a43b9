#pragma once
// The announcements feed of the maker's gateway: one page of announcements, read strictly from
// the gateway's answer within fixed size limits and written back in a normalised form.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "src/updates/gateway.h"

namespace velmora::updates {

// One announcement; keys are read and written in this order.
struct Notification {
  std::string id;
  std::string title;
  std::string body;
  std::string published_at;
  std::string expires_at;
  std::optional<uint32_t> version;
  std::optional<std::string> category;
  json::Array blocks;
};

// One page of announcements.
struct Notifications {
  std::vector<Notification> items;
  std::string next_cursor;
};

inline constexpr std::string_view kNotificationsPath = "/v1/apps/velmora/notifications";
inline constexpr size_t kFeedBodyLimit = 262'144;
inline constexpr size_t kCursorLimit = 512;
inline constexpr size_t kMaxItems = 100;
inline constexpr size_t kMaxTitleBytes = 200;
inline constexpr size_t kMaxBodyBytes = 8'000;
inline constexpr size_t kMaxBlocks = 40;
inline constexpr size_t kMaxBlocksBytes = 65'536;

// Reads a gateway answer (UTF-8 bytes): unknown keys skipped, repeated or missing keys and values
// of another type refused, object or array form per record. Fails with the reader's message.
std::expected<Notifications, std::string> read_notifications(std::string_view body);

// The limits on item count, title, body and blocks; "Invalid notifications" when one is exceeded.
std::expected<void, std::string> validate_notifications(const Notifications& page);

// Compact JSON: "items" then "next_cursor", every item with all eight keys in order.
std::string write_notifications(const Notifications& page);

// The command body: fetches one page after `after` (absent means the first page) and answers its
// normalised JSON text, or exactly one of the feed's failure texts.
std::expected<std::string, std::string> gateway_notifications(const GatewayConfig& config,
                                                              const std::optional<std::string>& after);

}  // namespace velmora::updates
