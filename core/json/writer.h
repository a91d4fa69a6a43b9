#pragma once
// JsonWriter: compact JSON text, appended to a byte buffer or passed on to a stream.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::json {

// Takes the next bytes of the text; returns the I/O error text of a failed write.
using Stream = std::function<std::expected<void, std::string>(std::string_view bytes)>;

class JsonWriter {
 public:
  // Appends to `buffer`; never fails.
  explicit JsonWriter(std::string& buffer) : out_(&buffer) {}
  // Gathers the text and hands it to `stream` in pieces; the first failed write ends the writing
  // and everything after it is dropped. finish() hands on the rest.
  explicit JsonWriter(const Stream& stream) : out_(&gathered_), stream_(&stream) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void raw(char c) {
    out_->push_back(c);
    if (stream_ != nullptr) maybe_flush();
  }
  void raw(std::string_view text) {
    out_->append(text);
    if (stream_ != nullptr) maybe_flush();
  }
  // A quoted string; quote, backslash and bytes 0x00 to 0x1F escaped, all else copied.
  void string(std::string_view text);
  // "key": with the comma before it unless `first`.
  void key(std::string_view name, bool first) {
    if (!first) out_->push_back(',');
    string(name);
    raw(':');
  }
  void boolean(bool b) { raw(b ? std::string_view("true") : std::string_view("false")); }
  void null() { raw("null"); }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  // The 32-bit text form, null when not finite.
  void f32(float v);
  // The 64-bit text form, null when not finite.
  void f64(double v);

  // Hands what is gathered to the stream; success, or the first write error.
  std::expected<void, std::string> finish();

 private:
  static constexpr std::size_t kChunk = 16 * 1024;
  void maybe_flush() {
    if (gathered_.size() >= kChunk) flush();
  }
  void flush();

  std::string gathered_;
  std::string* out_;
  const Stream* stream_ = nullptr;
  std::optional<std::string> error_;
};

// Runs `write` (taking a JsonWriter&) onto a stream and returns the first write error.
template <class Write>
std::expected<void, std::string> write_to_stream(const Stream& stream, Write&& write) {
  JsonWriter w(stream);
  write(w);
  return w.finish();
}

}  // namespace velmora::json
