#pragma once
// RuntimeOptions: the per-job execution settings a pipeline may carry, and their JSON forms.
//
// Readers accept every value of a member's type; the image engine checks the allowed values.

#include <cstdint>
#include <expected>
#include <string>

#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/json/writer.h"

namespace velmora {

// Member order is the order of the array form and of the text form. The initialisers are the
// defaults that every reader takes for absent members.
struct RuntimeOptions {
  std::string processingMode = "auto";
  std::uint64_t counterOffset = 0;
  std::string inputRoot;
  std::string priority = "normal";
  std::string watchId;
  std::string notificationPolicy = "all";
  std::uint64_t cpuThreads = 0;
  std::uint8_t cpuLimit = 100;
  std::uint64_t memoryMb = 0;
  bool stopOnError = false;
  std::uint8_t retries = 0;
  bool preserveOrientation = true;
  bool preserveColorProfile = false;
  bool copyTimestamps = false;
  std::string collision = "suffix";
  bool createDirectories = true;
  bool preserveFolders = false;
  std::string metadata = "none";

  friend bool operator==(const RuntimeOptions&, const RuntimeOptions&) = default;
};

// Reads one RuntimeOptions (object or array form) at the reader's position, from text or bytes
// alike; false with the error in the reader.
bool read_runtime_options_text(json::JsonReader& r, RuntimeOptions& out);

// All 18 members in declaration order.
void write_runtime_options_json(json::JsonWriter& w, const RuntimeOptions& options);

// An object value (members in ascending key order: collision first, watchId last).
json::Value runtime_options_to_value(const RuntimeOptions& options);

// From JSON values: an object, or an array of the members in order. The owned forms move
// strings out of the value; errors carry no position.
std::expected<RuntimeOptions, std::string> runtime_options_from_value(json::Value&& value);
std::expected<RuntimeOptions, std::string> runtime_options_from_value_ref(const json::Value& value);
std::expected<RuntimeOptions, std::string> runtime_options_from_array_value(json::Array&& items);
std::expected<RuntimeOptions, std::string> runtime_options_from_array_value_ref(const json::Array& items);

}  // namespace velmora
