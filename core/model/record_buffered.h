/*
 * Builds a record from a buffered value under the control of a Schema. record_from_buffered picks
 * the map or the list form and hands the items that match a field to convert_buffered, which calls
 * the reader for the field's kind and stores the result in the member. The first error ends the
 * read, and the record is a local, so the caller gets a finished record or a message.
 */
#pragma once
// Reading records with a field table from buffered values (the content of worker event lines):
// maps walked in the order read, repeated keys refused, lists by position; no positions.

#include <expected>
#include <string>

#include "core/base/status_macros.h"
#include "core/json/messages.h"
#include "core/model/buffered_value.h"
#include "core/model/fields.h"
#include "core/model/messages.h"

namespace velmora::fields {

std::expected<std::string, std::string> string_from_buffered(BufferedValue&& v);
std::expected<std::vector<std::string>, std::string> string_list_from_buffered(BufferedValue&& v);
std::expected<std::uint64_t, std::string> u64_from_buffered(BufferedValue&& v);
std::expected<bool, std::string> bool_from_buffered(BufferedValue&& v);

template <class R>
std::expected<void, std::string> convert_buffered(BufferedValue&& v, const Field<R>& f, R& out) {
  // The member is addressed by the reader's own value type, so the reader picked for a kind must
  // return the type the field was declared with.
  auto assign = [&](auto result) -> std::expected<void, std::string> {
    VELMORA_TRY(f.template of<typename decltype(result)::value_type>(out), std::move(result));
    return {};
  };
  switch (f.kind) {
    case Kind::kText: return assign(string_from_buffered(std::move(v)));
    case Kind::kOptionalText: {
      auto& slot = f.template of<std::optional<std::string>>(out);
      // Null is tested first because string_from_buffered refuses it.
      if (v.kind() == BufferedValue::Kind::kNull) {
        slot.reset();
        return {};
      }
      VELMORA_TRY(slot, string_from_buffered(std::move(v)));
      return {};
    }
    case Kind::kTextList: return assign(string_list_from_buffered(std::move(v)));
    case Kind::kFlag: return assign(bool_from_buffered(std::move(v)));
    case Kind::kU64: return assign(u64_from_buffered(std::move(v)));
    case Kind::kResultEntry: return assign(result_entry_from_buffered(std::move(v)));
    default: break;  // no other kind travels in event lines
  }
  return std::unexpected(std::string(kUnsupportedField));
}

template <class R>
std::expected<R, std::string> record_from_buffered(BufferedValue&& v, const Schema<R>& s) {
  R out;
  if (auto* map = std::get_if<BufferedValue::Map>(&v.data)) {
    // One bit per field index, so a schema can have at most 64 fields; a wider shift would be
    // undefined.
    std::uint64_t seen = 0;
    for (auto& [key, item] : *map) {
      auto index = s.find(key);
      if (!index) continue;
      std::uint64_t bit = std::uint64_t{1} << *index;
      // Tested before the item is converted: {"path":"a","path":5} is reported as a duplicate, not
      // as a wrong type. A null counts as seen too.
      if (seen & bit) return std::unexpected(json::duplicate_field(s.fields[*index].key));
      seen |= bit;
      VELMORA_RETURN_IF_ERROR(convert_buffered(std::move(item), s.fields[*index], out));
    }
    for (std::size_t i = 0; i < s.fields.size(); ++i) {
      if (s.fields[i].presence == Presence::kRequired && !(seen & (std::uint64_t{1} << i))) {
        return std::unexpected(json::missing_field(s.fields[i].key));
      }
    }
    return out;
  }
  if (auto* list = std::get_if<BufferedValue::List>(&v.data)) {
    const std::size_t n = s.fields.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= list->size()) {
        // Being optional is not enough to be left out of a list, though it is in a map. With five
        // fields and a default on the last alone, a list of 3 fails at i = 3 with "invalid length
        // 3", and a list of 4 passes.
        if (s.fields[i].presence != Presence::kDefault) {
          return std::unexpected(json::invalid_length(i, s.length_text));
        }
        continue;
      }
      VELMORA_RETURN_IF_ERROR(convert_buffered(std::move((*list)[i]), s.fields[i], out));
    }
    if (list->size() > n) return std::unexpected(json::invalid_length(list->size(), s.surplus_text));
    return out;
  }
  return std::unexpected(json::invalid_type(found_word(v), s.name));
}

}  // namespace velmora::fields
