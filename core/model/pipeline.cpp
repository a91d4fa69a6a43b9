/*
 * Converts the pipeline record between JSON text, JSON values and the struct, all driven by one
 * field table. The text and value readers share the schema built from it, so they accept the same
 * keys and apply the same presence rules. pipeline_argument sits on top of the value route and
 * wraps its errors for a page command.
 */
#include "core/model/pipeline.h"

#include "core/model/fields.h"
#include "core/model/messages.h"
#include "core/model/record_text.h"
#include "core/model/record_value.h"

namespace velmora {

namespace {

using P = Pipeline;
using fields::Presence;
constexpr Presence kRequired = Presence::kRequired;

// The first eight fields are required; the others take the record's default when absent. Order
// matters, as it sets the output order, the positions of the array form and the indices from
// pipeline_field_index. There are 46 entries, and kPipelineLength spells out that number, so
// adding a field means changing that text too.
constexpr std::array<fields::Field<P>, kPipelineFieldCount> kFields = {
    fields::text("format", &P::format, kRequired),
    fields::u8("quality", &P::quality, kRequired),
    fields::u32("maxWidth", &P::maxWidth, kRequired),
    fields::u32("maxHeight", &P::maxHeight, kRequired),
    fields::flag("resize", &P::resize, kRequired),
    fields::flag("crop", &P::crop, kRequired),
    fields::text("output", &P::output, kRequired),
    fields::count("workers", &P::workers, kRequired),
    fields::flag("overwrite", &P::overwrite),
    fields::flag("deleteOriginal", &P::deleteOriginal),
    fields::flag("convert", &P::convert),
    fields::flag("losslessOptimize", &P::losslessOptimize),
    fields::flag("stripMetadata", &P::stripMetadata),
    fields::text_list("operationOrder", &P::operationOrder),
    fields::u16("rotation", &P::rotation),
    fields::i32("brightness", &P::brightness),
    fields::f32("contrast", &P::contrast),
    fields::f32("sharpen", &P::sharpen),
    fields::text("watermarkPath", &P::watermarkPath),
    fields::f32("watermarkOpacity", &P::watermarkOpacity),
    fields::text("filename", &P::filename),
    fields::text("presetName", &P::presetName),
    fields::u64("targetBytes", &P::targetBytes),
    fields::text_list("outputFormats", &P::outputFormats),
    fields::f32("watermarkX", &P::watermarkX),
    fields::f32("watermarkY", &P::watermarkY),
    fields::f32("watermarkScale", &P::watermarkScale),
    fields::flag("aiMarker", &P::aiMarker),
    fields::text("aiMarkerPath", &P::aiMarkerPath),
    fields::f32("aiX", &P::aiX),
    fields::f32("aiY", &P::aiY),
    fields::f32("aiScale", &P::aiScale),
    fields::f32("aiOpacity", &P::aiOpacity),
    fields::f32("cropRatio", &P::cropRatio),
    fields::f32("cropX", &P::cropX),
    fields::f32("cropY", &P::cropY),
    fields::flag("flipHorizontal", &P::flipHorizontal),
    fields::flag("flipVertical", &P::flipVertical),
    fields::flag("allowUpscale", &P::allowUpscale),
    fields::text("resizeFit", &P::resizeFit),
    fields::text("interpolation", &P::interpolation),
    fields::f32("gamma", &P::gamma),
    fields::f32("saturation", &P::saturation),
    fields::f32("exposure", &P::exposure),
    fields::i32("sharpenThreshold", &P::sharpenThreshold),
    fields::runtime("runtime", &P::runtime),
};
// Each key is paired with its table index in 8 bits, which leaves room for at most 256 fields.
constexpr auto kKeys = fields::sorted_keys(kFields);
constexpr fields::Schema<P> kSchema{kPipelineName, kPipelineLength, "", kFields, kKeys};

}  // namespace

// The index is the position in kFields, not in the sorted keys: "format" gives 0, "runtime" gives
// 45, and an unknown key gives no value.
std::optional<std::size_t> pipeline_field_index(std::string_view key) {
  return kSchema.find(key);
}

bool read_pipeline_text(json::JsonReader& r, Pipeline& out) {
  // Clears what out held before, so that fields absent from the input end up with defaults and not
  // with values of an earlier pipeline. The old content is lost even when reading fails.
  out = Pipeline{};
  return fields::read_record_text(r, kSchema, out);
}

std::expected<Pipeline, std::string> read_pipeline_bytes(std::string_view bytes) {
  json::JsonReader r(bytes, json::Input::kBytes);
  Pipeline out;
  if (!json::read_json_document(r, [&](json::JsonReader& rr) { return read_pipeline_text(rr, out); })) {
    return std::unexpected(r.error().text());
  }
  return out;
}

std::expected<Pipeline, std::string> pipeline_from_value(json::Value&& value) {
  return fields::record_from_value(value, kSchema);
}

std::expected<Pipeline, std::string> pipeline_from_value_ref(const json::Value& value) {
  return fields::record_from_value(value, kSchema);
}

// Takes the array form directly, with elements in the order of kFields.
std::expected<Pipeline, std::string> pipeline_from_array_value(json::Array&& items) {
  return fields::record_from_array(items, kSchema);
}

std::expected<Pipeline, std::string> pipeline_from_array_value_ref(const json::Array& items) {
  return fields::record_from_array(items, kSchema);
}

std::expected<Pipeline, std::string> pipeline_argument(const json::Value& args, std::string_view command) {
  constexpr std::string_view kKey = "pipeline";
  auto reject = [&](std::string_view reason) { return std::unexpected(invalid_args(kKey, command, reason)); };
  const json::Value* member = args.find(kKey);
  // The reason is itself a full sentence placed inside the outer text: for a command named run it
  // reads: invalid args `pipeline` for command `run`: command run missing required key pipeline.
  if (member == nullptr) return reject(missing_required_key(command, kKey));
  auto pipeline = pipeline_from_value_ref(*member);
  // The reader's own message becomes the reason, so the caller sees both the command and the
  // faulty field.
  if (!pipeline) return reject(pipeline.error());
  return pipeline;
}

void write_pipeline_text(json::JsonWriter& w, const Pipeline& pipeline) {
  fields::write_record_text(w, kSchema, pipeline);
}

// Builds a value tree from the same table, for callers that need JSON in memory and not as text.
json::Value pipeline_to_value(const Pipeline& pipeline) {
  return fields::record_to_value(kSchema, pipeline);
}

}  // namespace velmora
