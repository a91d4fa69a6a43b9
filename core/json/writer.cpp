/*
 * Turns strings and numbers into JSON text in a single output string, which is either the caller's
 * buffer or an internal one. In stream mode each write may trigger a flush once enough has
 * gathered, and finish sends the remainder. The first stream error is stored, stops further stream
 * calls and is what finish returns.
 */
#include "core/json/writer.h"

#include <cmath>
#include <cstring>

#include "core/json/number_text.h"

namespace velmora::json {

namespace {

// 0: copied; otherwise the letter of a short escape, or 'u' for \u00XX.
constexpr char kEscape[256] = {
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'b', 't', 'n', 'u', 'f', 'r', 'u', 'u', 'u',  'u', 'u',
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 0,   0,   '"', 0,    0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   '\\',
};

}  // namespace

void JsonWriter::string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string& out = *out_;
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  // Start of the bytes not yet copied. Unescaped stretches are appended whole: for a, newline, b
  // the loop copies a, writes the escape, and the final append copies b.
  const char* run = p;
  for (; p < end; ++p) {
    char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    out.append(run, p);
    if (e == 'u') {
      unsigned char c = static_cast<unsigned char>(*p);
      char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 6);
    } else {
      char esc[2] = {'\\', e};
      out.append(esc, 2);
    }
    run = p + 1;
  }
  out.append(run, end);
  out.push_back('"');
  // Checked only after the closing quote, so a long string can make a piece larger than kChunk.
  if (stream_ != nullptr) maybe_flush();
}

void JsonWriter::u64(std::uint64_t v) {
  append_u64(*out_, v);
  if (stream_ != nullptr) maybe_flush();
}

void JsonWriter::i64(std::int64_t v) {
  append_i64(*out_, v);
  if (stream_ != nullptr) maybe_flush();
}

void JsonWriter::f32(float v) {
  if (std::isfinite(v)) {
    // Formatted without widening to double, which would expose extra digits: 0.15f gives 0.15 here
    // but 0.15000000596046448 through f64.
    append_f32(*out_, v);
  } else {
    out_->append("null");
  }
  if (stream_ != nullptr) maybe_flush();
}

void JsonWriter::f64(double v) {
  if (std::isfinite(v)) {
    append_f64(*out_, v);
  } else {
    out_->append("null");
  }
  if (stream_ != nullptr) maybe_flush();
}

void JsonWriter::flush() {
  if (!error_ && !gathered_.empty()) {
    auto written = (*stream_)(gathered_);
    if (!written) error_ = std::move(written.error());
  }
  // Cleared after an error too, so text written later is discarded instead of piling up.
  gathered_.clear();
}

std::expected<void, std::string> JsonWriter::finish() {
  if (stream_ != nullptr) flush();
  // The error is copied, so calling finish again reports it again.
  if (error_) return std::unexpected(*error_);
  return {};
}

}  // namespace velmora::json
