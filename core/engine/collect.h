#pragma once
// Input collection: files and folders handed over by the user to the images the queue shows,
// walking folders to any depth without following links, reading only headers.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/model/imported_image.h"

namespace velmora::engine {

// Inputs are taken last first and a folder's entries in the reverse of the listing's order (an
// explicit stack); links are skipped; a file counts when its extension names PNG, JPEG, WebP or
// TIFF and that decoder reads its header. Only a folder that cannot be listed is an error.
std::expected<std::vector<ImportedImage>, std::string> collect_images(const std::vector<std::string>& paths);

// For a folder that a walk lists, a folder (anywhere) whose contents the walk must not take:
// where this program writes the outputs of sources in that folder. Nothing to leave out.
using LeftOutFolderOf = std::function<std::optional<std::string>(const std::string& folder)>;

// Why a path met by a collection is left out with a word. A path whose name no text could name
// again (not valid UTF-8, or holding a NUL, after which the system would read another name) is
// left out whatever it holds; a regular file whose extension names a decodable format is left out
// when it is empty, when that decoder cannot read its header, or when it is an animation.
enum class LeftOutWhy : std::uint8_t { NameNotUtf8, NameHoldsNul, Empty, NotAnImage, Animated };

struct LeftOutFile {
  std::string path;  // invalid sequences as U+FFFD
  LeftOutWhy why;
};

// As above; a folder met below an input that is the left-out folder of a folder listed before it
// is not walked. The inputs themselves are always taken, and a folder is never left out of itself.
// Each file left out with a word is added to `told` when given, in the order it was met.
std::expected<std::vector<ImportedImage>, std::string> collect_images_leaving_out(
    const std::vector<std::string>& paths, const LeftOutFolderOf& left_out,
    std::vector<LeftOutFile>* told = nullptr);

}  // namespace velmora::engine
