/*
 * Turns one worker event into a line of JSON and back. Reading takes two steps: read_tagged scans
 * the text, picks out the "type" tag and buffers the other members, then read_worker_event fills
 * the record from that buffer with the schema the tag selects. The buffer is needed because "type"
 * may come after the members it governs. Writing needs no buffer and follows the same field
 * tables. The carried flag is in neither table, so both directions handle it by hand beside
 * "entry".
 */
#include "core/model/event.h"

#include "core/base/status_macros.h"
#include "core/json/messages.h"
#include "core/model/buffered_value.h"
#include "core/model/fields.h"
#include "core/model/messages.h"
#include "core/model/record_buffered.h"
#include "core/model/record_text.h"
#include "core/platform/stdout_stream.h"

namespace velmora {

namespace {

using fields::Presence;
using Result = Event::Result;
using Finished = Event::Finished;

constexpr std::array<fields::Field<Result>, 1> kResultFields = {
    fields::result_entry("entry", &Result::entry, Presence::kRequired),
};
// The schema below holds only spans over the table and these keys, so both arrays need static
// storage; Schema::find does a binary search and relies on the ascending order.
constexpr auto kResultKeys = fields::sorted_keys(kResultFields);
constexpr fields::Schema<Result> kResultSchema{kEventResultName, kEventResultLength, kEventResultSurplus,
                                               kResultFields, kResultKeys};

// An object may omit "error", which then has no value, but the array form must still hold an
// element for it.
constexpr std::array<fields::Field<Finished>, 2> kFinishedFields = {
    fields::optional_text("error", &Finished::error, Presence::kOptional),
    fields::flag("cancelled", &Finished::cancelled, Presence::kRequired),
};
constexpr auto kFinishedKeys = fields::sorted_keys(kFinishedFields);
constexpr fields::Schema<Finished> kFinishedSchema{kEventFinishedName, kEventFinishedLength,
                                                   kEventFinishedSurplus, kFinishedFields, kFinishedKeys};

enum class Tag { kResult, kFinished };

// The tag value: a string naming the variant.
bool read_tag(json::JsonReader& r, Tag& tag) {
  if (!r.skip_ws()) return r.fail_eof(json::kEofWhileParsingValue);
  if (r.peek() != '"') return json::fail_invalid_type(r, kExpectedVariantIdentifier);
  std::string scratch;
  std::string_view name;
  if (!json::read_json_string_view(r, scratch, name)) return false;
  if (name == "result") {
    tag = Tag::kResult;
  } else if (name == "finished") {
    tag = Tag::kFinished;
  } else {
    return r.fail_here(unknown_event_variant(name));
  }
  return true;
}

// Scans the event's object or array: the tag, and every other member buffered in order.
bool read_tagged(json::JsonReader& r, Tag& tag, BufferedValue& content) {
  auto object_form = [&] {
    bool have_tag = false;
    BufferedValue::Map pairs;
    // The callback runs once per key and must consume the colon and the value itself before it
    // returns true.
    bool ok = json::for_each_json_key(r, [&](std::string_view key) {
      if (key == "type") {
        // Only the tag is checked for repeats here; other repeated keys are all buffered, in input
        // order.
        if (have_tag) return r.fail(json::duplicate_field("type"));
        have_tag = true;
        return json::expect_json_colon(r) && read_tag(r, tag);
      }
      // The key is copied because the pair outlives the view passed to this callback.
      auto& pair = pairs.emplace_back(BufferedValue::Pair{std::string(key), {}});
      return json::expect_json_colon(r) && buffer_json_value(r, pair.value);
    });
    if (!ok) return false;
    if (!have_tag) return r.fail(json::missing_field("type"));
    content.data = std::move(pairs);
    return true;
  };
  auto array_form = [&] {
    json::Step step = json::next_json_element(r, true);
    if (step == json::Step::kFailed) return false;
    if (step == json::Step::kEnd) return r.fail(json::missing_field("type"));
    // In array form the tag has to be the first element: ["finished",null,false] gives the tag
    // kFinished and buffers null and false.
    if (!read_tag(r, tag)) return false;
    // Further elements follow the tag after a comma each, as in any list.
    BufferedValue::List items;
    for (;;) {
      step = json::next_json_element(r, false);
      if (step != json::Step::kItem) break;
      if (!buffer_json_value(r, items.emplace_back())) return false;
    }
    // The loop stops both at the closing bracket and on an error, so the two are told apart here.
    if (step == json::Step::kFailed) return false;
    content.data = std::move(items);
    return true;
  };
  return json::read_json_record(r, kEventName, object_form, array_form);
}

// Whether a result line's object says its entry was carried over ("carried": true beside it).
bool carried_flag(const BufferedValue& content) {
  // Array content is a list without keys, so it never counts as carried.
  const auto* pairs = std::get_if<BufferedValue::Map>(&content.data);
  if (pairs == nullptr) return false;
  for (const auto& [key, value] : *pairs) {
    // The first "carried" key decides. Only a buffered boolean true matches; a number 1 or the
    // text "true" is another alternative of the variant and compares unequal.
    if (key == "carried") return value.data == decltype(value.data)(true);
  }
  return false;
}

}  // namespace

std::expected<Event, std::string> read_worker_event(std::string_view line) {
  json::JsonReader r(fields::strip_line_end(line), json::Input::kText);
  Tag tag = Tag::kResult;
  BufferedValue content;
  if (!read_tagged(r, tag, content)) {
    r.position_error();
    return std::unexpected(r.error().text());
  }
  // The variant's fields come before the check for trailing characters.
  Event event;
  if (tag == Tag::kResult) {
    // The flag has to be read before content is moved into the record reader.
    const bool carried = carried_flag(content);
    VELMORA_TRY(auto result, fields::record_from_buffered(std::move(content), kResultSchema));
    result.entry.carried = carried;
    event.value = std::move(result);
  } else {
    VELMORA_TRY(event.value, fields::record_from_buffered(std::move(content), kFinishedSchema));
  }
  // skip_ws returns true when something other than white space is left, so a second value after
  // the event is refused while trailing blanks pass.
  if (r.skip_ws()) {
    r.fail_at_next(json::kTrailingCharacters);
    return std::unexpected(r.error().text());
  }
  return event;
}

void write_worker_event(json::JsonWriter& w, const Event& event) {
  if (const auto* result = std::get_if<Result>(&event.value)) {
    w.raw(R"({"type":"result")");
    // The false says that a member, "type", is already written, so a comma goes before "entry".
    fields::write_members_text(w, kResultSchema, *result, false);
    if (result->entry.carried) w.raw(R"(,"carried":true)");
  } else {
    w.raw(R"({"type":"finished")");
    fields::write_members_text(w, kFinishedSchema, std::get<Finished>(event.value), false);
  }
  w.raw('}');
}

void write_worker_event(std::string& out, const Event& event) {
  json::JsonWriter w(out);
  write_worker_event(w, event);
}

std::expected<void, std::string> write_worker_event(const json::Stream& stream, const Event& event) {
  return json::write_to_stream(stream, [&](json::JsonWriter& w) { write_worker_event(w, event); });
}

std::expected<void, std::string> write_finished_event(std::string_view error) {
  // An empty error text still makes the optional hold a value, so it stays distinct from a run
  // without an error.
  Event event{Finished{std::string(error), false}};
  return write_worker_event(platform::stdout_stream(), event);
}

}  // namespace velmora
