/*
 * Ties Request to a two-field table used for both directions. Reading trims the line end, parses
 * one JSON document and fills a local Request; the string and stream writers both go through the
 * JsonWriter one, so the three give the same text.
 */
#include "core/model/request.h"

#include "core/model/fields.h"
#include "core/model/messages.h"
#include "core/model/record_text.h"

namespace velmora {

namespace {

using Q = Request;
using fields::Presence;

// The order here is both the order written and the positions of the array form, so swapping the
// entries changes both. An empty list satisfies "paths", but leaving the key out does not.
constexpr std::array<fields::Field<Q>, 2> kFields = {
    fields::text_list("paths", &Q::paths, Presence::kRequired),
    fields::pipeline("pipeline", &Q::pipeline, Presence::kRequired),
};
constexpr auto kKeys = fields::sorted_keys(kFields);
constexpr fields::Schema<Q> kSchema{kRequestName, kRequestLength, "", kFields, kKeys};

}  // namespace

std::expected<Request, std::string> read_worker_request(std::string_view line) {
  json::JsonReader r(fields::strip_line_end(line), json::Input::kText);
  Request out;
  // out is filled in place, so a failed read may leave it half filled; only the error text is
  // returned then.
  if (!json::read_json_document(
          r, [&](json::JsonReader& rr) { return fields::read_record_text(rr, kSchema, out); })) {
    return std::unexpected(r.error().text());
  }
  return out;
}

void write_worker_request(json::JsonWriter& w, const Request& request) {
  fields::write_record_text(w, kSchema, request);
}

void write_worker_request(std::string& out, const Request& request) {
  json::JsonWriter w(out);
  write_worker_request(w, request);
}

std::expected<void, std::string> write_worker_request(const json::Stream& stream, const Request& request) {
  return json::write_to_stream(stream, [&](json::JsonWriter& w) { write_worker_request(w, request); });
}

}  // namespace velmora
