/*
 * Gives RuntimeOptions its JSON forms from one field table: text through the record_text
 * templates, values through the record_value ones. The functions here mostly choose the route and
 * whether the source is moved from or only read.
 */
#include "core/model/runtime_options.h"

#include "core/model/fields.h"
#include "core/model/messages.h"
#include "core/model/record_text.h"
#include "core/model/record_value.h"

namespace velmora {

namespace {

using R = RuntimeOptions;

// The strings are the JSON keys, and the order is that of the written text and of the array form.
// Inserting an entry in the middle would shift the meaning of later array elements; a member
// without an entry would be neither read nor written.
constexpr std::array<fields::Field<R>, 18> kFields = {
    fields::text("processingMode", &R::processingMode),
    fields::count("counterOffset", &R::counterOffset),
    fields::text("inputRoot", &R::inputRoot),
    fields::text("priority", &R::priority),
    fields::text("watchId", &R::watchId),
    fields::text("notificationPolicy", &R::notificationPolicy),
    fields::count("cpuThreads", &R::cpuThreads),
    fields::u8("cpuLimit", &R::cpuLimit),
    fields::u64("memoryMb", &R::memoryMb),
    fields::flag("stopOnError", &R::stopOnError),
    fields::u8("retries", &R::retries),
    fields::flag("preserveOrientation", &R::preserveOrientation),
    fields::flag("preserveColorProfile", &R::preserveColorProfile),
    fields::flag("copyTimestamps", &R::copyTimestamps),
    fields::text("collision", &R::collision),
    fields::flag("createDirectories", &R::createDirectories),
    fields::flag("preserveFolders", &R::preserveFolders),
    fields::text("metadata", &R::metadata),
};
constexpr auto kKeys = fields::sorted_keys(kFields);
constexpr fields::Schema<R> kSchema{kRuntimeOptionsName, kRuntimeOptionsLength, "", kFields, kKeys};

}  // namespace

bool read_runtime_options_text(json::JsonReader& r, RuntimeOptions& out) {
  // The record reader sets only the members it finds in the text, so without this step the others
  // would keep what the caller had in out.
  out = default_runtime_options();
  return fields::read_record_text(r, kSchema, out);
}

void write_runtime_options_json(json::JsonWriter& w, const RuntimeOptions& options) {
  fields::write_record_text(w, kSchema, options);
}

json::Value runtime_options_to_value(const RuntimeOptions& options) {
  return fields::record_to_value(kSchema, options);
}

// value is a named non-const lvalue, so V is deduced as json::Value and strings can be moved out
// of it.
std::expected<RuntimeOptions, std::string> runtime_options_from_value(json::Value&& value) {
  return fields::record_from_value(value, kSchema);
}

// The same call with V deduced as const json::Value, which leaves the source unchanged.
std::expected<RuntimeOptions, std::string> runtime_options_from_value_ref(const json::Value& value) {
  return fields::record_from_value(value, kSchema);
}

// Elements of a non-const array may be moved from; the const overload below only reads them.
std::expected<RuntimeOptions, std::string> runtime_options_from_array_value(json::Array&& items) {
  return fields::record_from_array(items, kSchema);
}

std::expected<RuntimeOptions, std::string> runtime_options_from_array_value_ref(const json::Array& items) {
  return fields::record_from_array(items, kSchema);
}

}  // namespace velmora
