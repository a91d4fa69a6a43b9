#pragma once
// ImportedImage: one image file that joins the queue, as import_images returns it.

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

// The response body of import_images: a compact array of the records in order ([] when empty).
std::string write_import_images_response(const std::vector<ImportedImage>& images);

}  // namespace velmora
