/*
 * Binds the two settings functions to a storage; each holds a share of it, so it lives as long as
 * either function does.
 */
#include "src/storage/settings.h"
#include "src/updates/settings_store.h"

namespace velmora::updates {

SettingsStore storage_settings(std::shared_ptr<storage::Storage> storage) {
  SettingsStore store;
  store.get = [storage](std::string_view key) { return storage::get_setting(*storage, key); };
  store.put = [storage](std::string_view key, const json::Value& value) {
    return storage::put_setting(*storage, key, value);
  };
  return store;
}

}  // namespace velmora::updates
