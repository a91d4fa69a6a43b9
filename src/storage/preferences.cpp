/*
 * A preferences document is checked member by member against a fixed table: the key picks a rule,
 * and the rule's kind picks the test its value must pass. The first failure ends the check and its
 * message is the result. Keys that are absent are no error, so an empty object passes, while a key
 * without a rule is refused. Nothing is filled in or changed.
 */
#include "src/storage/preferences.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>

#include "core/base/status_macros.h"
#include "src/storage/messages.h"

namespace velmora::storage {
namespace {

// kText and kOutputName share check_text, the latter with a further test; kVersion accepts the
// integer 1 alone.
enum class Kind { kOption, kSwitch, kLimit, kText, kOutputName, kVersion };

// `options` is read for kOption, `min` and `max` for kLimit; other kinds leave them at their
// defaults.
struct PreferenceRule {
  std::string_view key;
  Kind kind;
  // The list does not own its strings. Those of kRules last because the table has static lifetime;
  // a rule built inside a function and kept longer would dangle.
  std::initializer_list<std::string_view> options = {};
  uint64_t min = 0;
  uint64_t max = 0;
};

// In the order of the page's default document.
const PreferenceRule kRules[] = {
    {"schemaVersion", Kind::kVersion},
    {"appearance", Kind::kOption, {"light", "dark", "system"}},
    {"accent", Kind::kOption, {"green", "mono"}},
    {"launch", Kind::kOption, {"studio", "last"}},
    {"restoreWindow", Kind::kSwitch},
    {"minimizeToTray", Kind::kSwitch},
    {"checkUpdates", Kind::kSwitch},
    {"completionNotifications", Kind::kSwitch},
    {"errorNotifications", Kind::kSwitch},
    {"notificationSound", Kind::kSwitch},
    {"units", Kind::kOption, {"px", "in", "cm"}},
    {"showWelcome", Kind::kSwitch},
    {"processingMode", Kind::kOption, {"auto", "cpu"}},
    {"parallel", Kind::kLimit, {}, 0, 16},
    {"cpuThreads", Kind::kLimit, {}, 0, 256},
    {"cpuLimit", Kind::kLimit, {}, 25, 100},
    {"memoryMb", Kind::kLimit, {}, 0, 32768},
    {"priority", Kind::kOption, {"low", "normal", "high"}},
    {"tempDirectory", Kind::kText},
    {"cacheGb", Kind::kLimit, {}, 1, 50},
    {"preserveOrientation", Kind::kSwitch},
    {"preserveColorProfile", Kind::kSwitch},
    {"stopOnError", Kind::kSwitch},
    {"retries", Kind::kLimit, {}, 0, 3},
    {"inputDirectory", Kind::kText},
    {"outputMode", Kind::kOption, {"original", "custom", "last"}},
    {"outputDirectory", Kind::kText},
    {"outputSubfolder", Kind::kOutputName},
    {"filenamePattern", Kind::kOutputName},
    {"collision", Kind::kOption, {"suffix", "overwrite", "skip", "ask"}},
    {"preserveFolders", Kind::kSwitch},
    {"preserveOriginals", Kind::kSwitch},
    {"copyTimestamps", Kind::kSwitch},
    {"metadata", Kind::kOption, {"all", "basic", "none"}},
    {"createDirectories", Kind::kSwitch},
    {"openOutput", Kind::kSwitch},
    {"removeCompleted", Kind::kSwitch},
    {"automationEnabled", Kind::kSwitch},
    {"automationOnStartup", Kind::kSwitch},
    {"defaultPreset", Kind::kText},
    {"updateChannel", Kind::kOption, {"stable", "beta"}},
    {"autoDownload", Kind::kSwitch},
    {"installBehavior", Kind::kOption, {"ask", "restart"}},
    {"logLevel", Kind::kOption, {"error", "warn", "info", "debug"}},
    {"announcements", Kind::kSwitch},
};
// Adding or removing a rule stops the build until this count is changed too.
static_assert(std::size(kRules) == 45);

// Counted in bytes of UTF-8, not characters, and inclusive: 4096 passes, 4097 does not.
constexpr size_t kMaxPreferenceText = 4096;

// Compares exactly, case included, so "Appearance" finds nothing. The result points into the
// static table and is null for an unknown key.
const PreferenceRule* find_rule(std::string_view key) {
  for (const auto& rule : kRules) {
    if (rule.key == key) return &rule;
  }
  return nullptr;
}

// The type is tested before the text is read, then length and NUL, which share one message, and
// last the rules for names.
std::expected<void, std::string> check_text(const PreferenceRule& rule, const json::Value& value) {
  if (!value.is_string()) return std::unexpected(std::string(kInvalidTextPreference));
  const std::string& text = value.as_string();
  if (text.size() > kMaxPreferenceText || text.find('\0') != std::string::npos) {
    return std::unexpected(std::string(kPreferenceTextTooLong));
  }
  // The text has to be a single path component, so both kinds of slash are refused on every
  // platform. The dots matter only as the whole text: "..." and "a.b" pass, and so does an empty
  // text.
  if (rule.kind == Kind::kOutputName &&
      (text.find_first_of("/\\") != std::string::npos || text == "." || text == "..")) {
    return std::unexpected(std::string(kInvalidOutputName));
  }
  return {};
}

std::expected<void, std::string> check_entry(const PreferenceRule& rule, const json::Value& value) {
  switch (rule.kind) {
    case Kind::kOption: {
      if (!value.is_string()) return std::unexpected(std::string(kInvalidOption));
      const auto& options = rule.options;
      // The match is exact, so "PX" is not "px".
      if (std::find(options.begin(), options.end(), value.as_string()) == options.end()) {
        return std::unexpected(std::string(kUnknownPreferenceOption));
      }
      return {};
    }
    case Kind::kSwitch:
      if (!value.is_bool()) return std::unexpected(std::string(kInvalidPreferenceSwitch));
      return {};
    case Kind::kLimit:
      // Only a number the reader holds as a non-negative integer counts; 5.0 and 5e0 do not.
      if (value.kind() != json::Value::Kind::kU64) return std::unexpected(std::string(kInvalidResourceLimit));
      // Both bounds are allowed: for cacheGb, 1 and 50 pass, 0 and 51 fail. A negative number has
      // already failed the test of its kind above.
      if (value.as_u64() < rule.min || value.as_u64() > rule.max) {
        return std::unexpected(std::string(kResourceLimitOutOfRange));
      }
      return {};
    case Kind::kVersion:
      if (value.kind() != json::Value::Kind::kU64 || value.as_u64() != 1) {
        return std::unexpected(std::string(kUnsupportedPreferencesVersion));
      }
      return {};
    case Kind::kText:
    case Kind::kOutputName: return check_text(rule, value);
  }
  return {};
}

}  // namespace

std::expected<void, std::string> validate_preferences(const json::Value& document) {
  if (!document.is_object()) return std::unexpected(std::string(kInvalidPreferences));
  // The object keeps its members in ascending byte order, which is the order of the checks.
  for (const auto& [key, value] : document.as_object()) {
    const PreferenceRule* rule = find_rule(key);
    // An unknown key is reported in its turn, so a failing key that sorts before it wins.
    if (rule == nullptr) return std::unexpected(unknown_preference(key));
    VELMORA_RETURN_IF_ERROR(check_entry(*rule, value));
  }
  return {};
}

}  // namespace velmora::storage
