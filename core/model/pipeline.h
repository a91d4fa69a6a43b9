#pragma once
// Pipeline: the processing document of one job, and its readers and writers.
//
// Readers take any value of a field's type (the image engine checks the allowed values), skip
// unknown keys, refuse repeated keys, and take the defaults below for absent optional fields.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/model/defaults.h"
#include "core/model/runtime_options.h"

namespace velmora {

// Members in declaration order (the array form and the text form); the first eight are required,
// the initialisers of the others are their defaults.
struct Pipeline {
  std::string format;
  std::uint8_t quality = 0;
  std::uint32_t maxWidth = 0;
  std::uint32_t maxHeight = 0;
  bool resize = false;
  bool crop = false;
  std::string output;
  std::uint64_t workers = 0;
  bool overwrite = false;
  bool deleteOriginal = false;
  bool convert = true;
  bool losslessOptimize = false;
  bool stripMetadata = false;
  std::vector<std::string> operationOrder = default_operation_order();
  std::uint16_t rotation = 0;
  std::int32_t brightness = 0;
  float contrast = 0.0f;
  float sharpen = 0.0f;
  std::string watermarkPath;
  float watermarkOpacity = 0.5f;
  std::string filename;
  std::string presetName;
  std::uint64_t targetBytes = 0;
  std::vector<std::string> outputFormats;
  float watermarkX = 1.0f;
  float watermarkY = 1.0f;
  float watermarkScale = 0.15f;
  bool aiMarker = false;
  std::string aiMarkerPath;
  float aiX = 1.0f;
  float aiY = 1.0f;
  float aiScale = 0.1f;
  float aiOpacity = 0.5f;
  float cropRatio = 1.0f;
  float cropX = 0.5f;
  float cropY = 0.5f;
  bool flipHorizontal = false;
  bool flipVertical = false;
  bool allowUpscale = false;
  std::string resizeFit = default_resize_fit();
  std::string interpolation = default_interpolation();
  float gamma = 1.0f;
  float saturation = 0.0f;
  float exposure = 0.0f;
  std::int32_t sharpenThreshold = 1;
  std::optional<RuntimeOptions> runtime;  // absent: no runtime options

  friend bool operator==(const Pipeline&, const Pipeline&) = default;
};

inline constexpr std::size_t kPipelineFieldCount = 46;

// The field index (0 to 45) of a member key, compared exactly and case-sensitively.
std::optional<std::size_t> pipeline_field_index(std::string_view key);

// Reads one Pipeline at the reader's position (text or bytes); false with the error in the
// reader. The reader then stands after the closing brace or bracket.
bool read_pipeline_text(json::JsonReader& r, Pipeline& out);

// The command-line pipeline file: one whole document, strings checked for UTF-8. The error text
// ends with " at line L column C".
std::expected<Pipeline, std::string> read_pipeline_bytes(std::string_view bytes);

// From JSON values (stored jobs, watch-folder records, command arguments); errors carry no
// position. The owned forms move strings and lists out of the value.
std::expected<Pipeline, std::string> pipeline_from_value(json::Value&& value);
std::expected<Pipeline, std::string> pipeline_from_value_ref(const json::Value& value);
std::expected<Pipeline, std::string> pipeline_from_array_value(json::Array&& items);
std::expected<Pipeline, std::string> pipeline_from_array_value_ref(const json::Array& items);

// The member "pipeline" of a page command's arguments; a failure is the command's rejection text,
// "invalid args `pipeline` for command `{command}`: " and the reason.
std::expected<Pipeline, std::string> pipeline_argument(const json::Value& args, std::string_view command);

// Compact text in declaration order ("runtime" last, null when absent); 32-bit float form.
void write_pipeline_text(json::JsonWriter& w, const Pipeline& pipeline);

// The pipeline as a JSON value: keys in ascending byte order, floats widened to 64 bits, a
// non-finite float as null. Used where a pipeline is stored or embedded in a larger value.
json::Value pipeline_to_value(const Pipeline& pipeline);

}  // namespace velmora
