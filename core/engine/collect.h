#pragma once
// Input collection: files and folders handed over by the user to the images the queue shows,
// walking folders to any depth without following links, reading only headers.

#include <expected>
#include <string>
#include <vector>

#include "core/model/imported_image.h"

namespace velmora::engine {

// Inputs are taken last first and a folder's entries in the reverse of the listing's order (an
// explicit stack); links are skipped; a file counts when its extension names PNG, JPEG, WebP or
// TIFF and that decoder reads its header. Only a folder that cannot be listed is an error.
std::expected<std::vector<ImportedImage>, std::string> collect_images(const std::vector<std::string>& paths);

}  // namespace velmora::engine
