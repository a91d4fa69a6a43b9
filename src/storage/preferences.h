#pragma once
// The Preferences document stored under the settings key "preferences", and its validation.

#include <expected>
#include <string>
#include <string_view>

#include "core/json/value.h"

namespace velmora::storage {

inline constexpr std::string_view kPreferencesKey = "preferences";

// Checks every entry, in ascending byte order of the keys, against the 45 known keys and their
// kinds; the first failure's message is returned.
std::expected<void, std::string> validate_preferences(const json::Value& document);

}  // namespace velmora::storage
