/*
 * Writes the records an image import returns. Each image goes through the field table, while the
 * left-out files and the enclosing object are put together by hand, all appended to one string.
 */
#include "core/model/imported_image.h"

#include "core/json/writer.h"
#include "core/model/fields.h"
#include "core/model/messages.h"
#include "core/model/record_text.h"

namespace velmora {

namespace {

using I = ImportedImage;
using fields::Presence;
constexpr Presence kRequired = Presence::kRequired;

// The order here is the order of keys in the output.
constexpr std::array<fields::Field<I>, 6> kFields = {
    fields::text("path", &I::path, kRequired),     fields::text("name", &I::name, kRequired),
    fields::text("format", &I::format, kRequired), fields::u64("size", &I::size, kRequired),
    fields::u32("width", &I::width, kRequired),    fields::u32("height", &I::height, kRequired),
};
constexpr auto kKeys = fields::sorted_keys(kFields);
constexpr fields::Schema<I> kSchema{kImportedImageName, kImportedImageLength, "", kFields, kKeys};

}  // namespace

void write_imported_image(const ImportedImage& image, std::string& out) {
  json::JsonWriter w(out);
  fields::write_record_text(w, kSchema, image);
}

std::string write_import_images_response(const std::vector<ImportedImage>& images,
                                         const std::vector<LeftOutEntry>& left_out) {
  std::string out = R"({"images":[)";
  for (std::size_t i = 0; i < images.size(); ++i) {
    // A comma goes before each image but the first, so an empty list gives [] and two images get
    // one comma.
    if (i > 0) out.push_back(',');
    write_imported_image(images[i], out);
  }
  out.append(R"(],"leftOut":[)");
  json::JsonWriter w(out);
  for (std::size_t i = 0; i < left_out.size(); ++i) {
    if (i > 0) w.raw(',');
    w.raw('{');
    // The true marks the first member, which takes no comma. The name comes before the path here,
    // although LeftOutEntry declares path first.
    w.key("name", true);
    w.string(left_out[i].name);
    w.key("path", false);
    w.string(left_out[i].path);
    w.key("why", false);
    w.string(left_out[i].why);
    w.raw('}');
  }
  w.raw("]}");
  return out;
}

}  // namespace velmora
