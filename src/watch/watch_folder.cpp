/*
 * Converts watch folders and seen markers to and from JSON values, and supplies the default
 * settings. Reading a folder goes through one table that pairs each key with a reader: objects are
 * matched by key, arrays by position, and each reader fills one member of a WatchFolder that
 * starts with its defaults. The first reader that fails ends the whole read with its text. Writing
 * names the members separately, so a new field has to be added both to the table and to
 * watch_folder_to_value. Only types are checked here, not whether the settings make sense.
 */
#include "src/watch/watch_folder.h"

#include <array>
#include <utility>

#include "core/base/status_macros.h"
#include "core/json/convert.h"
#include "core/json/messages.h"
#include "src/watch/messages.h"

namespace velmora::watch {
namespace {

using FieldReader = std::expected<void, std::string> (*)(const json::Value&, WatchFolder&);

// The member is a template argument, so each instantiation is a plain function without captures
// and fits the FieldReader pointer in the table.
template <std::string WatchFolder::*M>
std::expected<void, std::string> text(const json::Value& v, WatchFolder& out) {
  VELMORA_TRY(out.*M, json::string_from_value(v));
  return {};
}

template <bool WatchFolder::*M>
std::expected<void, std::string> flag(const json::Value& v, WatchFolder& out) {
  VELMORA_TRY(out.*M, json::json_value_to_bool(v));
  return {};
}

// Stores the number without a range check: a pollingInterval of 0 is read here and refused later
// by validate_watch_folder.
template <std::uint64_t WatchFolder::*M>
std::expected<void, std::string> seconds(const json::Value& v, WatchFolder& out) {
  VELMORA_TRY(out.*M, read_u64_field(v));
  return {};
}

std::expected<void, std::string> pipeline(const json::Value& v, WatchFolder& out) {
  VELMORA_TRY(out.pipeline, pipeline_from_value_ref(v));
  return {};
}

// A row's place in the table is also its index in the array form, so moving a row changes what
// stored arrays mean.
struct Field {
  std::string_view key;
  FieldReader read;
};

// Declaration order.
constexpr std::array<Field, kWatchFolderFieldCount> kFields = {{
    {"id", text<&WatchFolder::id>},
    {"folder", text<&WatchFolder::folder>},
    {"enabled", flag<&WatchFolder::enabled>},
    {"pipeline", pipeline},
    {"includeSubfolders", flag<&WatchFolder::includeSubfolders>},
    {"detection", text<&WatchFolder::detection>},
    {"pollingInterval", seconds<&WatchFolder::pollingInterval>},
    {"stabilityDelay", seconds<&WatchFolder::stabilityDelay>},
    {"processExisting", flag<&WatchFolder::processExisting>},
    {"processModified", flag<&WatchFolder::processModified>},
    {"continueOnError", flag<&WatchFolder::continueOnError>},
    {"notifications", text<&WatchFolder::notifications>},
    {"preset", text<&WatchFolder::preset>},
}};

// Exact, case-sensitive match; null for an unknown key, which the caller skips.
const Field* find_field(std::string_view key) {
  for (const Field& f : kFields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

}  // namespace

// The pipeline is built once, on the first call, and each caller gets its own copy to change.
Pipeline default_watch_pipeline() {
  static const Pipeline kDefault = [] {
    json::Value doc(json::Object::from_members({{"format", "webp"},
                                                {"quality", 82},
                                                {"maxWidth", 1920},
                                                {"maxHeight", 1920},
                                                {"resize", true},
                                                {"crop", false},
                                                {"workers", 0},
                                                {"output", ""}}));
    // Dereferenced without a test, so the document above must stay one that pipeline_from_value
    // accepts.
    return *pipeline_from_value(std::move(doc));
  }();
  return kDefault;
}

WatchFolder default_watch_folder() {
  return WatchFolder{};
}

// The prefix followed by the identifier, which gives each folder its own entry for markers.
std::string seen_marker_key(std::string_view id) {
  std::string key(kSeenMarkerPrefix);
  key.append(id);
  return key;
}

std::expected<std::uint64_t, std::string> read_u64_field(const json::Value& value) {
  return json::json_value_to_u64(value);
}

std::expected<WatchFolder, std::string> watch_folder_from_value(const json::Value& value) {
  // Starts from the defaults, so whatever the input leaves out keeps its default, and an empty
  // object or array gives a default folder.
  WatchFolder out;
  if (value.is_object()) {
    for (const auto& [key, item] : value.as_object()) {
      const Field* field = find_field(key);
      // Unknown keys are ignored, whatever their value, so settings with extra entries can still
      // be read.
      if (field == nullptr) continue;
      VELMORA_RETURN_IF_ERROR(field->read(item, out));
    }
    return out;
  }
  if (value.is_array()) {
    const json::Array& items = value.as_array();
    // A shorter array is accepted: ["f-1", "/in"] sets id and folder and leaves the rest at their
    // defaults. A longer one is refused before any element is read.
    if (items.size() > kFields.size()) {
      return std::unexpected(json::invalid_length(items.size(), json::kExpectedFewerElements));
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      VELMORA_RETURN_IF_ERROR(kFields[i].read(items[i], out));
    }
    return out;
  }
  return std::unexpected(json::invalid_type(json::found_word(value), kExpectedWatchFolder));
}

// All or nothing: one unreadable entry fails the whole list, and the folders read before it are
// dropped. An empty array gives an empty list.
std::expected<std::vector<WatchFolder>, std::string> watch_folders_from_value(const json::Value& value) {
  if (!value.is_array())
    return std::unexpected(json::invalid_type(json::found_word(value), json::kExpectedSequence));
  std::vector<WatchFolder> folders;
  folders.reserve(value.as_array().size());
  for (const json::Value& item : value.as_array()) {
    VELMORA_TRY(auto folder, watch_folder_from_value(item));
    folders.push_back(std::move(folder));
  }
  return folders;
}

// Writes every field, defaults included, in the order of the table.
json::Value watch_folder_to_value(const WatchFolder& f) {
  return json::Value(json::Object::from_members({
      {"id", f.id},
      {"folder", f.folder},
      {"enabled", f.enabled},
      {"pipeline", pipeline_to_value(f.pipeline)},
      {"includeSubfolders", f.includeSubfolders},
      {"detection", f.detection},
      {"pollingInterval", f.pollingInterval},
      {"stabilityDelay", f.stabilityDelay},
      {"processExisting", f.processExisting},
      {"processModified", f.processModified},
      {"continueOnError", f.continueOnError},
      {"notifications", f.notifications},
      {"preset", f.preset},
  }));
}

json::Value watch_folders_to_value(const std::vector<WatchFolder>& folders) {
  json::Array items;
  items.reserve(folders.size());
  for (const WatchFolder& f : folders) items.push_back(watch_folder_to_value(f));
  return json::Value(std::move(items));
}

// Reads a map from key to signature; a single value that is not a string refuses the whole map.
std::expected<FolderSnapshot, std::string> seen_markers_from_value(const json::Value& value) {
  if (!value.is_object())
    return std::unexpected(json::invalid_type(json::found_word(value), json::kExpectedMap));
  FolderSnapshot markers;
  for (const auto& [key, item] : value.as_object()) {
    if (!item.is_string())
      return std::unexpected(json::invalid_type(json::found_word(item), json::kExpectedString));
    // The hint makes insertion cheap when keys arrive in ascending order. It affects speed only:
    // other orders still work, and a repeated key keeps its first value.
    markers.emplace_hint(markers.end(), key, item.as_string());
  }
  return markers;
}

// The reverse of seen_markers_from_value: one string member for each marker, in the snapshot's own
// order, with the signature unchanged.
json::Value seen_markers_to_value(const FolderSnapshot& markers) {
  std::vector<json::Object::Member> members;
  members.reserve(markers.size());
  for (const auto& [key, signature] : markers) members.emplace_back(key, json::Value(signature));
  return json::Value(json::Object::from_members(std::move(members)));
}

}  // namespace velmora::watch
