/*
 * Reads and writes the image inspection record through one field table. The same compact text
 * serves as cache file content and as response body, so a change to the table alters both.
 */
#include "core/model/image_details.h"

#include "core/model/fields.h"
#include "core/model/messages.h"
#include "core/model/record_text.h"

namespace velmora {

namespace {

using D = ImageDetails;
using fields::Presence;
constexpr Presence kRequired = Presence::kRequired;

// The table order is the order of keys in the output and of elements in the array form. All six
// are required, so an image without metadata still needs an empty list.
constexpr std::array<fields::Field<D>, 6> kFields = {
    fields::text("preview", &D::preview, kRequired), fields::text("format", &D::format, kRequired),
    fields::u32("width", &D::width, kRequired),      fields::u32("height", &D::height, kRequired),
    fields::text("color", &D::color, kRequired),     fields::pairs("metadata", &D::metadata, kRequired),
};
constexpr auto kKeys = fields::sorted_keys(kFields);
constexpr fields::Schema<D> kSchema{kImageDetailsName, kImageDetailsLength, "", kFields, kKeys};

}  // namespace

std::expected<ImageDetails, std::string> read_image_details(std::string_view bytes) {
  json::JsonReader r(bytes, json::Input::kBytes);
  ImageDetails out;
  if (!json::read_json_document(
          r, [&](json::JsonReader& rr) { return fields::read_record_text(rr, kSchema, out); })) {
    return std::unexpected(r.error().text());
  }
  return out;
}

// Text already in out is kept; the record goes after it.
void write_image_details(const ImageDetails& details, std::string& out) {
  json::JsonWriter w(out);
  fields::write_record_text(w, kSchema, details);
}

std::string write_inspect_image_response(ImageDetails details) {
  std::string out;
  write_image_details(details, out);
  return out;
}

}  // namespace velmora
