/*
 * Ties ResultEntry to one field table, used to write it as JSON text and to read it back from a
 * buffered value. The other writers all end in the JsonWriter overload, so they give the same
 * text.
 */
#include "core/model/result_entry.h"

#include "core/model/fields.h"
#include "core/model/messages.h"
#include "core/model/record_buffered.h"
#include "core/model/record_text.h"

namespace velmora {

namespace {

using E = ResultEntry;
using fields::Presence;

// An object may omit "output", "error" and "outputs"; an array may omit only the last, because
// optional fields still need their place there. carried has no entry, so it is not written and is
// false after a read.
constexpr std::array<fields::Field<E>, 5> kFields = {
    fields::text("path", &E::path, Presence::kRequired),
    fields::optional_text("output", &E::output, Presence::kOptional),
    fields::u64("size", &E::size, Presence::kRequired),
    fields::optional_text("error", &E::error, Presence::kOptional),
    fields::text_list("outputs", &E::outputs),
};
constexpr auto kKeys = fields::sorted_keys(kFields);
constexpr fields::Schema<E> kSchema{kResultEntryName, kResultEntryLength, kResultEntrySurplus, kFields,
                                    kKeys};

}  // namespace

void write_result_entry(json::JsonWriter& w, const ResultEntry& entry) {
  fields::write_record_text(w, kSchema, entry);
}

// Appends to out, which keeps what it already held.
void write_result_entry(std::string& out, const ResultEntry& entry) {
  json::JsonWriter w(out);
  write_result_entry(w, entry);
}

std::expected<void, std::string> write_result_entry(const json::Stream& stream, const ResultEntry& entry) {
  return json::write_to_stream(stream, [&](json::JsonWriter& w) { write_result_entry(w, entry); });
}

std::string result_entry_json(const ResultEntry& entry) {
  std::string out;
  write_result_entry(out, entry);
  return out;
}

std::expected<ResultEntry, std::string> result_entry_from_buffered(BufferedValue&& value) {
  return fields::record_from_buffered(std::move(value), kSchema);
}

}  // namespace velmora
