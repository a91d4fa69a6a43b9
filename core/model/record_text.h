#pragma once
// The text route of every record with a field table: reading from a JsonReader in object or
// array form, and writing compact text in declaration order.

#include <cstdint>
#include <string>

#include "core/json/messages.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/model/fields.h"
#include "core/model/messages.h"

namespace velmora::fields {

// A list of (text, text) pairs: an array of two-element arrays of strings.
bool read_pairs_text(json::JsonReader& r, Pairs& out);
void write_pairs_text(json::JsonWriter& w, const Pairs& pairs);

template <class R>
bool read_field_text(json::JsonReader& r, const Field<R>& f, R& out) {
  using json::NumberType;
  switch (f.kind) {
    case Kind::kText: return json::read_json_string_token(r, f.template of<std::string>(out));
    case Kind::kOptionalText: {
      bool is_null;
      if (!json::read_json_optional(r, is_null)) return false;
      auto& slot = f.template of<std::optional<std::string>>(out);
      if (is_null) {
        slot.reset();
        return true;
      }
      return json::read_json_string_token(r, slot.emplace());
    }
    case Kind::kTextList: return json::read_json_string_list(r, f.template of<std::vector<std::string>>(out));
    case Kind::kFlag: return json::read_json_bool(r, f.template of<bool>(out));
    case Kind::kU8: return json::read_json_u8(r, f.template of<std::uint8_t>(out));
    case Kind::kU16: return json::read_json_u16(r, f.template of<std::uint16_t>(out));
    case Kind::kU32: return json::read_json_u32(r, f.template of<std::uint32_t>(out));
    case Kind::kU64: return json::read_json_u64(r, f.template of<std::uint64_t>(out));
    case Kind::kCount: return json::read_json_count(r, f.template of<std::uint64_t>(out));
    case Kind::kI32: return json::read_json_int32(r, f.template of<std::int32_t>(out));
    case Kind::kF32: return json::read_json_float32(r, f.template of<float>(out));
    case Kind::kRuntime: {
      bool is_null;
      if (!json::read_json_optional(r, is_null)) return false;
      auto& slot = f.template of<std::optional<RuntimeOptions>>(out);
      if (is_null) {
        slot.reset();
        return true;
      }
      return read_runtime_options_text(r, slot.emplace());
    }
    case Kind::kPipeline: return read_pipeline_text(r, f.template of<Pipeline>(out));
    case Kind::kPairs: return read_pairs_text(r, f.template of<Pairs>(out));
    case Kind::kResultEntry: break;  // entries are read from buffered values only
  }
  return r.fail(kUnsupportedField);
}

// Object form: members in any order, unknown keys skipped, a repeated known key refused before
// its value, then the first absent required field in field order.
template <class R>
bool read_object_form_text(json::JsonReader& r, const Schema<R>& s, R& out) {
  static_assert(sizeof(std::uint64_t) * 8 >= 46);
  std::uint64_t seen = 0;
  bool ok = json::for_each_json_key(r, [&](std::string_view key) {
    auto index = s.find(key);
    if (!index) return json::expect_json_colon(r) && json::skip_json_value(r);
    const Field<R>& f = s.fields[*index];
    std::uint64_t bit = std::uint64_t{1} << *index;
    if (seen & bit) return r.fail(json::duplicate_field(f.key));
    seen |= bit;
    return json::expect_json_colon(r) && read_field_text(r, f, out);
  });
  if (!ok) return false;
  for (std::size_t i = 0; i < s.fields.size(); ++i) {
    if (s.fields[i].presence == Presence::kRequired && !(seen & (std::uint64_t{1} << i))) {
      return r.fail(json::missing_field(s.fields[i].key));
    }
  }
  return true;
}

// Array form: the values in field order; trailing fields with a default may be left out.
template <class R>
bool read_array_form_text(json::JsonReader& r, const Schema<R>& s, R& out) {
  for (std::size_t i = 0; i < s.fields.size(); ++i) {
    json::Step step = json::next_json_element(r, i == 0);
    if (step == json::Step::kFailed) return false;
    if (step == json::Step::kEnd) {
      for (std::size_t k = i; k < s.fields.size(); ++k) {
        if (s.fields[k].presence != Presence::kDefault) return r.fail(json::invalid_length(k, s.length_text));
      }
      return true;
    }
    if (!read_field_text(r, s.fields[i], out)) return false;
  }
  return true;
}

// One record in either form; `out` holds the defaults on entry.
template <class R>
bool read_record_text(json::JsonReader& r, const Schema<R>& s, R& out) {
  return json::read_json_record(
      r, s.name, [&] { return read_object_form_text(r, s, out); },
      [&] { return read_array_form_text(r, s, out); });
}

template <class R>
void write_field_text(json::JsonWriter& w, const Field<R>& f, const R& rec) {
  switch (f.kind) {
    case Kind::kText: w.string(f.template of<std::string>(rec)); break;
    case Kind::kOptionalText: {
      const auto& v = f.template of<std::optional<std::string>>(rec);
      if (v) {
        w.string(*v);
      } else {
        w.null();
      }
      break;
    }
    case Kind::kTextList: {
      w.raw('[');
      bool first = true;
      for (const std::string& s : f.template of<std::vector<std::string>>(rec)) {
        if (!first) w.raw(',');
        first = false;
        w.string(s);
      }
      w.raw(']');
      break;
    }
    case Kind::kFlag: w.boolean(f.template of<bool>(rec)); break;
    case Kind::kU8: w.u64(f.template of<std::uint8_t>(rec)); break;
    case Kind::kU16: w.u64(f.template of<std::uint16_t>(rec)); break;
    case Kind::kU32: w.u64(f.template of<std::uint32_t>(rec)); break;
    case Kind::kU64:
    case Kind::kCount: w.u64(f.template of<std::uint64_t>(rec)); break;
    case Kind::kI32: w.i64(f.template of<std::int32_t>(rec)); break;
    case Kind::kF32: w.f32(f.template of<float>(rec)); break;
    case Kind::kRuntime: {
      const auto& v = f.template of<std::optional<RuntimeOptions>>(rec);
      if (v) {
        write_runtime_options_json(w, *v);
      } else {
        w.null();
      }
      break;
    }
    case Kind::kPipeline: write_pipeline_text(w, f.template of<Pipeline>(rec)); break;
    case Kind::kResultEntry: write_result_entry(w, f.template of<ResultEntry>(rec)); break;
    case Kind::kPairs: write_pairs_text(w, f.template of<Pairs>(rec)); break;
  }
}

// Every field in declaration order as "key":value, separated by commas; a comma comes first too
// unless `first`.
template <class R>
void write_members_text(json::JsonWriter& w, const Schema<R>& s, const R& rec, bool first) {
  for (const Field<R>& f : s.fields) {
    w.key(f.key, first);
    first = false;
    write_field_text(w, f, rec);
  }
}

// {, every field in declaration order, }.
template <class R>
void write_record_text(json::JsonWriter& w, const Schema<R>& s, const R& rec) {
  w.raw('{');
  write_members_text(w, s, rec, true);
  w.raw('}');
}

// Removes one trailing "\n" and then one "\r" from a line.
std::string_view strip_line_end(std::string_view line);

}  // namespace velmora::fields
