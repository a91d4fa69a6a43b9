/*
 * Writes a comparison result as JSON text from a compile-time field table that ties each key to a
 * struct member. The shared record writer walks the schema, so this code holds no formatting of
 * its own.
 */
#include "core/model/comparison_result.h"

#include "core/model/fields.h"
#include "core/model/messages.h"
#include "core/model/record_text.h"

namespace velmora {

namespace {

using C = ComparisonResult;
using fields::Presence;
constexpr Presence kRequired = Presence::kRequired;

// A new member needs an entry here and a larger array count; the sorted keys below follow from the
// table.
constexpr std::array<fields::Field<C>, 6> kFields = {
    fields::text("before", &C::before, kRequired),        fields::text("after", &C::after, kRequired),
    fields::u64("outputSize", &C::outputSize, kRequired), fields::text("format", &C::format, kRequired),
    fields::u32("width", &C::width, kRequired),           fields::u32("height", &C::height, kRequired),
};
constexpr auto kKeys = fields::sorted_keys(kFields);
constexpr fields::Schema<C> kSchema{kComparisonResultName, kComparisonResultLength, "", kFields, kKeys};

}  // namespace

std::string write_comparison_result(ComparisonResult result) {
  std::string out;
  json::JsonWriter w(out);
  fields::write_record_text(w, kSchema, result);
  return out;
}

}  // namespace velmora
