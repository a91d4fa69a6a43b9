#pragma once
// Output names: the base name of an output file from the source's stem and the pipeline's name
// template, and the text form of file-system names.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/engine/messages.h"
#include "core/model/pipeline.h"

namespace velmora::engine {

// `name` as UTF-8 text: every byte sequence that is not well-formed UTF-8 becomes U+FFFD.
std::string path_text(std::string_view name);

// The last component of `path` ("" when it ends in "/" or is empty).
std::string_view file_name_of(std::string_view path);

// The file name without its last extension; a name without a dot, or whose only dot is its first
// character, is its own stem.
std::string_view file_stem_of(std::string_view path);

// Replaces {name}, {width}, {height}, {format} and {operation} ("optimized" when `lossless`, else
// "processed") in the pipeline's filename, in that order; an empty template gives the stem. Refuses
// an empty result, NUL or "/" in it, the names "." and "..", and a template holding "\".
std::expected<std::string, std::string> expand_name_template(std::string_view source_path,
                                                             const Pipeline& pipeline, std::uint32_t width,
                                                             std::uint32_t height, bool lossless);

}  // namespace velmora::engine
