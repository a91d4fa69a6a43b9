#pragma once
// The settings store: the settings table seen as a map from a key to one JSON value.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "src/storage/storage.h"

namespace velmora::storage {

// Nothing when the key is absent (a stored null is a value); the JSON reader's text when the
// stored text does not parse.
std::expected<std::optional<json::Value>, std::string> get_setting(Storage& storage, std::string_view key);

// Stores the compact text of `value` under `key`, replacing any earlier entry.
std::expected<void, std::string> put_setting(Storage& storage, std::string_view key,
                                             const json::Value& value);

}  // namespace velmora::storage
