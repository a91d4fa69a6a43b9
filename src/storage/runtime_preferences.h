#pragma once
// The stored Preferences document as every reader sees it, and the runtime options it implies.

#include "core/json/value.h"
#include "core/model/runtime_options.h"
#include "src/storage/storage.h"

namespace velmora::storage {

// The stored "preferences" value unchanged, or an empty object when it is absent, unreadable or
// the store fails. Never fails; nothing is cached.
json::Value load_preferences(Storage& storage);

// A complete record from the document: each preference of the accepted kind, else its fallback
// (cpuLimit 75, memoryMb 2048, retries 1, metadata "basic", ...). Values are not range-checked;
// a record the reader refuses (cpuLimit or retries above 255) gives default_runtime_options().
RuntimeOptions runtime_options_from_preferences(const json::Value& preferences);

}  // namespace velmora::storage
