/*
 * Composes the texts of reading errors from a found word, which quotes what stood in the input,
 * and an expected word, which names what was wanted. The converter and the reader both build their
 * messages here, so the same mistake reads the same on either path. A string value is escaped
 * before it enters a message, so control and invisible characters become visible. No position is
 * added at this level.
 */
#include "core/json/messages.h"

#include "core/json/number_text.h"
#include "core/json/utf8.h"

namespace velmora::json {

namespace {

// Decides whether found_string copies a character or writes it as a hex escape. It takes decoded
// code points, not bytes.
bool prints(std::uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;  // control characters
  switch (cp) {
    case 0xAD:  // soft hyphen
    case 0x061C:
    case 0x180E:  // letter mark, vowel separator
    case 0x2028:
    case 0x2029:  // line and paragraph separators
    case 0xFEFF:  // byte-order mark
      return false;
    default: break;
  }
  if (cp >= 0x200B && cp <= 0x200F) return false;    // zero-width and direction marks
  if (cp >= 0x202A && cp <= 0x202E) return false;    // embedding and override controls
  if (cp >= 0x2060 && cp <= 0x206F) return false;    // invisible operators, isolates
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;    // interlinear annotation
  // The mask ignores the lowest bit and everything above 16 bits, so one test catches U+FFFE and
  // U+FFFF as well as the last two code points of each higher plane, such as U+1FFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;         // noncharacters
  if (cp >= 0xE0000 && cp <= 0xE007F) return false;  // tags
  return true;
}

void append_hex_escape(std::string& out, std::uint32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\\u{");
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  while (n > 0) out.push_back(buf[--n]);
  out.push_back('}');
}

}  // namespace

std::string_view type_word(NumberType type) {
  switch (type) {
    case NumberType::kU8: return "u8";
    case NumberType::kU16: return "u16";
    case NumberType::kU32: return "u32";
    case NumberType::kU64: return "u64";
    case NumberType::kCount: return "usize";
    case NumberType::kI32: return "i32";
    case NumberType::kF32: return "f32";
  }
  return "";
}

std::string found_bool(bool b) {
  return b ? "boolean `true`" : "boolean `false`";
}

std::string found_integer(std::uint64_t v) {
  std::string s = "integer `";
  append_u64(s, v);
  s.push_back('`');
  return s;
}

std::string found_integer(std::int64_t v) {
  std::string s = "integer `";
  append_i64(s, v);
  s.push_back('`');
  return s;
}

std::string found_float(double v) {
  std::string s = "floating point `";
  append_f64(s, v);
  s.push_back('`');
  return s;
}

std::string found_string(std::string_view text) {
  std::string s = "string \"";
  // The opening word and both quotes take 9 bytes, so text without escapes fits the reservation;
  // escapes may still make the string grow.
  s.reserve(text.size() + 10);
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp;
    std::size_t len = decode_utf8(text.substr(i), cp);
    if (len == 0) {  // a byte that starts no character (text input is not checked)
      append_hex_escape(s, 0xFFFD);
      ++i;
      continue;
    }
    switch (cp) {
      case '"': s.append("\\\""); break;
      case '\\': s.append("\\\\"); break;
      case '\n': s.append("\\n"); break;
      case '\r': s.append("\\r"); break;
      case '\t': s.append("\\t"); break;
      case 0: s.append("\\0"); break;
      default:
        if (prints(cp)) {
          // The original bytes are copied, so a multi-byte character is not encoded again.
          s.append(text.substr(i, len));
        } else {
          append_hex_escape(s, cp);
        }
    }
    i += len;
  }
  s.push_back('"');
  return s;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string s = "invalid type: ";
  s.append(found).append(", expected ").append(expected);
  return s;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string s = "invalid value: ";
  s.append(found).append(", expected ").append(expected);
  return s;
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  std::string s = "invalid length ";
  append_u64(s, n);
  s.append(", expected ").append(expected);
  return s;
}

// The key goes between the backquotes as given, without the escaping that found_string does.
std::string missing_field(std::string_view key) {
  std::string s = "missing field `";
  s.append(key).push_back('`');
  return s;
}

std::string duplicate_field(std::string_view key) {
  std::string s = "duplicate field `";
  s.append(key).push_back('`');
  return s;
}

}  // namespace velmora::json
