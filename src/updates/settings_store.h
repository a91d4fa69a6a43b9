#pragma once
// The settings entries the updates read and write (lastUpdateCheck, pendingUpdate, updateHistory,
// the preferences document), as a pair of functions so that tests can hand in their own store.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.h"

namespace velmora::storage {
struct Storage;
}

namespace velmora::updates {

struct SettingsStore {
  // The stored value, nothing when the key is absent, or the store's error text.
  std::function<std::expected<std::optional<json::Value>, std::string>(std::string_view key)> get;
  // Stores the value under the key, replacing an earlier one; or the store's error text.
  std::function<std::expected<void, std::string>(std::string_view key, const json::Value& value)> put;
};

// The settings table of the history database (library velmora_updates_storage).
SettingsStore storage_settings(std::shared_ptr<storage::Storage> storage);

// The stored preferences document; an empty object when absent, unreadable or not an object.
json::Value load_preferences(const SettingsStore& settings);

}  // namespace velmora::updates
