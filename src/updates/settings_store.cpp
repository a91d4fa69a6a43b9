/*
 * Loads the preferences so that callers can look up keys without handling a failed read.
 */
#include "src/updates/settings_store.h"

namespace velmora::updates {

json::Value load_preferences(const SettingsStore& settings) {
  auto stored = settings.get("preferences");
  if (!stored || !*stored || !(*stored)->is_object()) return json::Object();
  return **stored;
}

}  // namespace velmora::updates
