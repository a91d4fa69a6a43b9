/*
 * Builds output file names out of source paths. expand_name_template cuts the stem from the source
 * path, replaces its malformed bytes, puts it into the pipeline's template and only then checks
 * the finished name. The path helpers return views into their argument, so that text has to
 * outlive the result, while path_text and the expansion return strings of their own.
 */
#include "core/engine/naming.h"

#include "core/json/utf8.h"

namespace velmora::engine {

namespace {

// Inserted values are not searched again within one call, since the scan goes on behind the token
// in the source text. The token must not be empty, or `from` would never advance; for the same
// reason `from` is zero at the end only when nothing matched.
void replace_all(std::string& text, std::string_view token, std::string_view value) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, from)) {
    out.append(text, from, at - from);
    out.append(value);
    from = at + token.size();
  }
  if (from == 0) return;
  out.append(text, from);
  text = std::move(out);
}

// The length of the maximal start of a character at the front of `s`, which is not well-formed:
// one U+FFFD stands for it (at least one byte).
std::size_t invalid_run(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned lead = byte(0);
  std::size_t need;
  unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
  // The narrowed second-byte ranges shut out overlong forms (E0, F0), surrogates (ED) and values
  // above U+10FFFF (F4). So E0 80 stops after one byte, while E2 82 before an "x" counts as two.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t n = 1;
  while (n < need && n < s.size()) {
    const unsigned b = byte(n);
    const bool ok = n == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
    ++n;
  }
  return n;
}

}  // namespace

std::string path_text(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const std::size_t valid = json::utf8_valid_prefix(name);
    out.append(name.substr(0, valid));
    name.remove_prefix(valid);
    if (name.empty()) break;
    json::append_utf8(out, 0xFFFD);
    name.remove_prefix(invalid_run(name));
  }
  return out;
}

// Trailing slashes go first, except in "/" itself: "/in/dir/" gives "dir" and "/" gives an empty
// name.
std::string_view file_name_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view file_stem_of(std::string_view path) {
  std::string_view name = file_name_of(path);
  // Cutting at the last dot would turn ".." into "."; these two have no stem at all.
  if (name == "." || name == "..") return "";
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::expected<std::string, std::string> expand_name_template(std::string_view source_path,
                                                             const Pipeline& pipeline, std::uint32_t width,
                                                             std::uint32_t height, bool lossless) {
  const std::string stem = path_text(file_stem_of(source_path));
  std::string name;
  if (pipeline.filename.empty()) {
    name = stem;
  } else {
    name = pipeline.filename;
    // The stem goes in first, so the later calls also expand tokens inside it: a{format}b.png with
    // format tiff gives atiffb.
    replace_all(name, "{name}", stem);
    replace_all(name, "{width}", std::to_string(width));
    replace_all(name, "{height}", std::to_string(height));
    replace_all(name, "{format}", pipeline.format);
    replace_all(name, "{operation}", lossless ? "optimized" : "processed");
  }
  // A backslash is refused only where the user wrote it into the template: in a source's stem it
  // is an ordinary character of a Linux file name.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("\0/", 2)) != std::string::npos ||
      pipeline.filename.find('\\') != std::string::npos)
    return std::unexpected(std::string(kInvalidNameTemplate));
  return name;
}

}  // namespace velmora::engine
