#pragma once
// ImportedImage: one image file that joins the queue, as import_images returns it, and the files
// that the import leaves out with a word.

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

struct ImportedImage {
  std::string path;
  std::string name;
  std::string format;  // "Png", "Jpeg", …; "Unknown" when unknown
  std::uint64_t size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const ImportedImage&, const ImportedImage&) = default;
};

// Appends {"path":…,"name":…,"format":…,"size":…,"width":…,"height":…}.
void write_imported_image(const ImportedImage& image, std::string& out);

// A file an import leaves out, for the page to name: `why` is "empty", "notAnImage", "animated",
// "nameNotUtf8" or "nameHoldsNul".
struct LeftOutEntry {
  std::string path;
  std::string name;
  std::string why;

  friend bool operator==(const LeftOutEntry&, const LeftOutEntry&) = default;
};

// The response body of import_images: {"images":[…],"leftOut":[{"name":…,"path":…,"why":…},…]},
// compact, each list in order.
std::string write_import_images_response(const std::vector<ImportedImage>& images,
                                         const std::vector<LeftOutEntry>& left_out);

}  // namespace velmora
