/*
 * Reads the stored preferences document and turns it into a complete set of runtime options. Each
 * preference is picked on its own, with a fallback when it is missing or of the wrong kind, and
 * the result is built up as a JSON record. The shared record reader then converts that record, so
 * its limits apply here too.
 */
#include "src/storage/runtime_preferences.h"

#include "core/model/defaults.h"
#include "src/storage/preferences.h"
#include "src/storage/settings.h"

namespace velmora::storage {
namespace {

const json::Value* member(const json::Value& document, std::string_view key) {
  return document.find(key);
}

// Only the kind is checked: an empty or unknown text is kept as it is.
json::Value text_or(const json::Value& document, std::string_view key, std::string_view fallback) {
  const json::Value* v = member(document, key);
  return v != nullptr && v->is_string() ? *v : json::Value(fallback);
}

json::Value flag_or(const json::Value& document, std::string_view key, bool fallback) {
  const json::Value* v = member(document, key);
  return v != nullptr && v->is_bool() ? *v : json::Value(fallback);
}

// Only numbers held as non-negative integers count: 75.0, 7.5e1 and -5 take the fallback.
json::Value count_or(const json::Value& document, std::string_view key, uint64_t fallback,
                     bool zero_is_unset = false) {
  const json::Value* v = member(document, key);
  if (v == nullptr || v->kind() != json::Value::Kind::kU64) return json::Value(fallback);
  // With the flag set, a stored 0 means "not chosen": memoryMb 0 becomes 2048, while cpuThreads 0
  // stays 0.
  if (zero_is_unset && v->as_u64() == 0) return json::Value(fallback);
  return *v;
}

}  // namespace

json::Value load_preferences(Storage& storage) {
  auto stored = get_setting(storage, kPreferencesKey);
  // The outer check is for a failed read, the inner one for a setting that is absent; both end in
  // the empty object.
  if (stored && stored->has_value()) return std::move(**stored);
  return json::Value(json::Object());
}

RuntimeOptions runtime_options_from_preferences(const json::Value& p) {
  json::Object fields = json::Object::from_members({
      {"processingMode", text_or(p, "processingMode", "auto")},
      {"priority", text_or(p, "priority", "normal")},
      {"cpuThreads", count_or(p, "cpuThreads", 0)},
      {"cpuLimit", count_or(p, "cpuLimit", 75)},
      {"memoryMb", count_or(p, "memoryMb", 2048, true)},
      {"retries", count_or(p, "retries", 1)},
      {"stopOnError", flag_or(p, "stopOnError", false)},
      {"preserveOrientation", flag_or(p, "preserveOrientation", true)},
      {"preserveColorProfile", flag_or(p, "preserveColorProfile", true)},
      {"copyTimestamps", flag_or(p, "copyTimestamps", true)},
      {"collision", text_or(p, "collision", "suffix")},
      {"createDirectories", flag_or(p, "createDirectories", true)},
      {"preserveFolders", flag_or(p, "preserveFolders", true)},
      {"metadata", text_or(p, "metadata", "basic")},
  });
  auto options = runtime_options_from_value(json::Value(std::move(fields)));
  // A refusal drops the whole record and not just the bad field. With cpuLimit 300 and metadata
  // "all", both are lost, and the result has the general defaults instead of the fallbacks above.
  return options ? std::move(*options) : default_runtime_options();
}

}  // namespace velmora::storage
