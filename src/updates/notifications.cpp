/*
 * Fetches one page of announcements from the gateway and answers it as compact JSON rebuilt from
 * the parsed values, so the raw answer is not passed on. gateway_notifications collects the body
 * under a size limit while it arrives, then runs read_notifications, validate_notifications and
 * write_notifications in that order. Reading is built from read_record for objects and read_list
 * for arrays, which share one JsonReader; a false result means that reading has failed and must
 * stop at once. Reading checks form and types, while the limits on counts and sizes are left to
 * validation, so a page that was only read may still be too large.
 */
#include "src/updates/notifications.h"

#include <charconv>

#include "core/base/status_macros.h"
#include "core/json/messages.h"
#include "core/json/parse.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "src/updates/form_encoding.h"
#include "src/updates/messages.h"

namespace velmora::updates {
namespace {

using json::JsonReader;
using json::Step;

// A JSON array whose elements `read_element` takes one by one; the array counts as a level.
template <class ReadElement>
bool read_list(JsonReader& r, ReadElement&& read_element) {
  // Input that ends here is reported apart from a value of the wrong type, so the end is tested
  // before peek().
  if (!r.skip_ws()) return r.fail_eof(json::kEofWhileParsingValue);
  if (r.peek() != '[') return json::fail_invalid_type(r, json::kExpectedSequence);
  // The level is entered before the bracket is consumed and left only on success; after a failure
  // the whole parse is given up, so the depth no longer matters.
  if (!r.enter_level()) return false;
  r.advance();
  for (bool first = true;; first = false) {
    Step step = json::next_json_element(r, first);
    if (step == Step::kFailed) return false;
    if (step == Step::kEnd) break;
    if (!read_element()) return false;
  }
  if (!json::end_json_array(r)) return false;
  r.leave_level();
  return true;
}

// Values of any kind, every level of them counting against the depth limit.
bool read_value_list(JsonReader& r, json::Array& out) {
  // The element is appended first and filled in place, so a failed read leaves a partial one
  // behind; read_notifications then drops the whole page.
  return read_list(r, [&] { return json::read_json_value(r, out.emplace_back()); });
}

// A null returns true without touching `out`, so the field keeps its initial nullopt and null
// reads the same as an absent key.
bool read_optional_u32(JsonReader& r, std::optional<uint32_t>& out) {
  bool is_null = false;
  if (!json::read_json_optional(r, is_null)) return false;
  if (is_null) return true;
  uint32_t v = 0;
  if (!json::read_json_u32(r, v)) return false;
  out = v;
  return true;
}

bool read_optional_string(JsonReader& r, std::optional<std::string>& out) {
  bool is_null = false;
  if (!json::read_json_optional(r, is_null)) return false;
  if (is_null) return true;
  std::string s;
  // Reads into a local string, so `out` is set only once the whole token has been accepted.
  if (!json::read_json_string_token(r, s)) return false;
  out = std::move(s);
  return true;
}

// Field readers of a Notification in key order.
constexpr std::string_view kItemKeys[] = {"id",         "title",   "body",     "published_at",
                                          "expires_at", "version", "category", "blocks"};
// The first five keys must be present; version, category and blocks may be left out and then keep
// their empty defaults.
constexpr size_t kRequiredItemFields = 5;

// The index is a position in kItemKeys, so the cases must follow the order of that table.
// read_record passes only indexes below 8, which makes `default` stand for 7, the blocks.
bool read_item_field(JsonReader& r, Notification& n, size_t field) {
  switch (field) {
    case 0: return json::read_json_string_token(r, n.id);
    case 1: return json::read_json_string_token(r, n.title);
    case 2: return json::read_json_string_token(r, n.body);
    case 3: return json::read_json_string_token(r, n.published_at);
    case 4: return json::read_json_string_token(r, n.expires_at);
    case 5: return read_optional_u32(r, n.version);
    case 6: return read_optional_string(r, n.category);
    default: return read_value_list(r, n.blocks);
  }
}

// The object form and array form shared by both records: `fields` keys, of which the first
// `required` must be present, each read by `read_field(reader, index)`.
template <size_t N, class ReadField>
bool read_record(JsonReader& r, std::string_view name, const std::string_view (&keys)[N], size_t required,
                 ReadField&& read_field) {
  const std::string expected = "struct " + std::string(name);
  bool seen[N] = {};
  auto object_form = [&] {
    std::string scratch;
    for (bool first = true;; first = false) {
      std::string_view key;
      Step step = json::next_json_key(r, first, scratch, key);
      if (step == Step::kFailed) return false;
      if (step == Step::kEnd) break;
      size_t field = N;
      // No match leaves `field` at N, the mark of an unknown key.
      for (size_t i = 0; i < N; ++i) {
        if (keys[i] == key) field = i;
      }
      // Only known keys are tracked, so a second "id" is refused while a repeated unknown key is
      // skipped each time.
      if (field < N && seen[field]) {
        r.skip_ws();
        return r.fail_here(json::duplicate_field(key));
      }
      if (!json::expect_json_colon(r)) return false;
      if (field == N) {
        if (!json::skip_json_value(r)) return false;
        continue;
      }
      seen[field] = true;
      if (!read_field(field)) return false;
    }
    // Reports the first missing key in table order, whatever order the input used.
    for (size_t i = 0; i < required; ++i) {
      if (!seen[i]) return r.fail(json::missing_field(keys[i]));
    }
    return true;
  };
  auto array_form = [&] {
    for (size_t i = 0; i < N; ++i) {
      Step step = json::next_json_element(r, i == 0);
      if (step == Step::kFailed) return false;
      // An array may end early once the required fields are there: an item of five elements ends
      // at i = 5 and is accepted, one of four ends at i = 4 and fails with that length.
      if (step == Step::kEnd) {
        if (i < required) {
          return r.fail(json::invalid_length(i, expected + " with " + std::to_string(N) + " elements"));
        }
        return true;
      }
      if (!read_field(i)) return false;
    }
    // Reached after N elements without looking for the closing bracket; that is left to
    // read_json_record.
    return true;
  };
  return json::read_json_record(r, expected, object_form, array_form);
}

bool read_item(JsonReader& r, Notification& n) {
  return read_record(r, "Notification", kItemKeys, kRequiredItemFields,
                     [&](size_t field) { return read_item_field(r, n, field); });
}

bool read_items(JsonReader& r, std::vector<Notification>& items) {
  return read_list(r, [&] { return read_item(r, items.emplace_back()); });
}

constexpr std::string_view kPageKeys[] = {"items", "next_cursor"};

// The declared body length; an all-digit length too large for 64 bits is the largest value, so
// that it counts as over the limit instead of as no length at all.
std::optional<uint64_t> declared_length(const HttpResponseHead& head) {
  auto text = head.header("Content-Length");
  if (!text) return std::nullopt;
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // On overflow from_chars still moves past all the digits, so this test lets
  // "18446744073709551616" through to the range check, while "12x" or "-1" counts as no length. An
  // empty value gets past both and is caught by the last check.
  if (ptr != text->data() + text->size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return UINT64_MAX;
  if (ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<Notifications, std::string> read_notifications(std::string_view body) {
  Notifications page;
  JsonReader r(body, json::Input::kBytes);
  bool ok = json::read_json_document(r, [&](JsonReader& reader) {
    return read_record(reader, "Notifications", kPageKeys, 2, [&](size_t field) {
      return field == 0 ? read_items(reader, page.items)
                        : json::read_json_string_token(reader, page.next_cursor);
    });
  });
  if (!ok) return std::unexpected(r.take_error().text());
  return page;
}

std::expected<void, std::string> validate_notifications(const Notifications& page) {
  const std::unexpected<std::string> invalid{std::string(kInvalidNotifications)};
  if (page.items.size() > kMaxItems) return invalid;
  std::string scratch;
  for (const auto& item : page.items) {
    // Sizes are in bytes of UTF-8, not characters: 101 two-byte letters make a title of 202 bytes
    // and fail.
    if (item.title.size() > kMaxTitleBytes || item.body.size() > kMaxBodyBytes ||
        item.blocks.size() > kMaxBlocks) {
      return invalid;
    }
    // One buffer serves all items, so it has to be emptied before each; otherwise the blocks of
    // earlier items would count against later ones.
    scratch.clear();
    scratch.reserve(128);
    json::JsonWriter w(scratch);
    json::write_value(w, json::Value(item.blocks));
    if (scratch.size() > kMaxBlocksBytes) return invalid;
  }
  return {};
}

std::string write_notifications(const Notifications& page) {
  std::string out;
  json::JsonWriter w(out);
  w.raw('{');
  // The flag tells key() that this is the first key of its object, so no comma goes before it; the
  // order of these calls is the order of the output.
  w.key("items", true);
  w.raw('[');
  for (size_t i = 0; i < page.items.size(); ++i) {
    const Notification& n = page.items[i];
    if (i) w.raw(',');
    w.raw('{');
    w.key("id", true);
    w.string(n.id);
    w.key("title", false);
    w.string(n.title);
    w.key("body", false);
    w.string(n.body);
    w.key("published_at", false);
    w.string(n.published_at);
    w.key("expires_at", false);
    w.string(n.expires_at);
    w.key("version", false);
    if (n.version) {
      w.u64(*n.version);
    } else {
      w.null();
    }
    w.key("category", false);
    if (n.category) {
      w.string(*n.category);
    } else {
      w.null();
    }
    w.key("blocks", false);
    w.raw('[');
    for (size_t b = 0; b < n.blocks.size(); ++b) {
      if (b) w.raw(',');
      json::write_value(w, n.blocks[b]);
    }
    w.raw(']');
    w.raw('}');
  }
  w.raw(']');
  w.key("next_cursor", false);
  w.string(page.next_cursor);
  w.raw('}');
  return out;
}

std::expected<std::string, std::string> gateway_notifications(const GatewayConfig& config,
                                                              const std::optional<std::string>& after) {
  const std::string cursor = after.value_or("");
  // Measured before form encoding, which can turn one byte into three, and before a client exists,
  // so a long cursor causes no request.
  if (cursor.size() > kCursorLimit) return std::unexpected(std::string(kInvalidNotificationCursor));
  VELMORA_TRY(auto client, gateway_client(config));
  VELMORA_TRY(auto url, gateway_url(config, kNotificationsPath));
  const std::string address = url + "?" + form_urlencode({{"after", cursor}});

  std::string buffer;
  // Set by the handlers when they stop the transfer themselves, which tells such a stop from a
  // transport failure afterwards.
  std::optional<std::string> refusal;
  HttpHandlers handlers;
  handlers.on_head = [&](const HttpResponseHead& head) {
    // Redirects fall in here too, so a 301 is reported as a rejection.
    if (head.status < 200 || head.status > 299) {
      refusal = gateway_request_rejected(head.status);
      return false;
    }
    // Refuses early on the declared length alone; a missing or unreadable length passes, and
    // on_body counts the bytes that really arrive.
    if (auto length = declared_length(head); length && *length > kFeedBodyLimit) {
      refusal = kGatewayResponseTooLarge;
      return false;
    }
    return true;
  };
  handlers.on_body = [&](std::string_view piece) {
    // The buffer never grows past the limit, so the subtraction cannot wrap. With 200,000 bytes
    // held, a piece of 62,144 still fits and one of 62,145 is refused.
    if (piece.size() > kFeedBodyLimit - buffer.size()) {
      refusal = kGatewayResponseTooLarge;
      return false;
    }
    buffer.append(piece);
    return true;
  };
  auto sent = client.get(address, {}, handlers);
  // Looked at before `sent`, so that the specific reason wins over a general transport text.
  if (refusal) return std::unexpected(*refusal);
  if (!sent) {
    return std::unexpected(std::string(sent.error().stage == HttpFailureStage::BeforeHead
                                           ? kGatewayUnavailable
                                           : kGatewayResponseUnavailable));
  }

  auto page = read_notifications(buffer);
  // The reader's own message is dropped here; callers get one fixed text for every parse failure.
  if (!page) return std::unexpected(std::string(kInvalidGatewayResponse));
  VELMORA_RETURN_IF_ERROR(validate_notifications(*page));
  return write_notifications(*page);
}

}  // namespace velmora::updates
