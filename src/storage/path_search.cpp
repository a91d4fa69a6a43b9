#include "src/storage/path_search.h"

#include <cstring>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json/utf8.h"

namespace velmora::storage {
namespace {

// The search split at its % signs; each piece matches a fixed number of characters (bytes
// literally, _ any one character) and the pieces must occur in order within one path.
struct Pattern {
  std::vector<std::string> pieces;
  std::string anchor;        // the longest run without _, which every matching path contains
  bool check_all = false;    // LIKE may match bytes other than the anchor's: check all paths
  bool check_found = false;  // _ steps over characters: check each path the anchor finds
};

Pattern compile(std::string_view search) {
  Pattern p;
  bool ascii = true, underscore = false;
  size_t start = 0;
  for (size_t at = 0; at <= search.size(); ++at) {
    if (at < search.size() && search[at] != '%') {
      ascii = ascii && static_cast<unsigned char>(search[at]) < 0x80;
      underscore = underscore || search[at] == '_';
      continue;
    }
    if (at > start) p.pieces.emplace_back(search.substr(start, at - start));
    start = at + 1;
  }
  for (const auto& piece : p.pieces) {
    size_t run = 0;
    for (size_t at = 0; at <= piece.size(); ++at) {
      if (at < piece.size() && piece[at] != '_') continue;
      if (at - run > p.anchor.size()) p.anchor = piece.substr(run, at - run);
      run = at + 1;
    }
  }
  // A character LIKE decodes from malformed bytes can equal a non-ASCII one of the search.
  p.check_all = !ascii || (underscore && p.anchor.empty());
  p.check_found = underscore;
  return p;
}

// The first place of `needle` in `hay`, or npos. A month of path texts is tens of megabytes
// searched a few hundred bytes at a time: candidates are the places where both the first and
// the last byte of the needle match, sixteen places at a time, with no set-up per call.
size_t find(std::string_view hay, std::string_view needle) {
  const size_t n = needle.size();
  size_t at = 0;
#if defined(__SSE2__)
  if (n >= 2) {
    const __m128i first = _mm_set1_epi8(needle[0]), last = _mm_set1_epi8(needle[n - 1]);
    for (; at + n - 1 + 16 <= hay.size(); at += 16) {
      __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay.data() + at));
      __m128i ends = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay.data() + at + n - 1));
      auto candidates = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(starts, first), _mm_cmpeq_epi8(ends, last))));
      for (; candidates != 0; candidates &= candidates - 1) {
        size_t place = at + static_cast<size_t>(__builtin_ctz(candidates));
        if (std::memcmp(hay.data() + place + 1, needle.data() + 1, n - 2) == 0) return place;
      }
    }
  }
#endif
  size_t rest = hay.substr(at).find(needle);
  return rest == std::string_view::npos ? rest : at + rest;
}

size_t char_length(unsigned char lead) {
  return lead < 0xc0 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
}

// The end of `piece` matched at `at`, or npos.
size_t match_at(std::string_view path, size_t at, std::string_view piece) {
  for (char c : piece) {
    if (at >= path.size()) return std::string_view::npos;
    if (c == '_') {
      at += char_length(static_cast<unsigned char>(path[at]));
    } else if (path[at++] != c) {
      return std::string_view::npos;
    }
  }
  return at <= path.size() ? at : std::string_view::npos;
}

// The pieces in order, each at its leftmost place after the one before.
bool path_matches(std::string_view path, const Pattern& p) {
  size_t from = 0;
  for (const auto& piece : p.pieces) {
    size_t end = std::string_view::npos;
    for (size_t at = from; at < path.size() && end == std::string_view::npos; ++at) {
      if ((static_cast<unsigned char>(path[at]) & 0xc0) != 0x80) end = match_at(path, at, piece);
    }
    if (end == std::string_view::npos) return false;
    from = end;
  }
  return true;
}

// `paths` is a run of paths, each preceded by the separator.
std::optional<bool> match(std::string_view paths, const Pattern& p) {
  if (p.check_all && !json::is_valid_utf8(paths)) return std::nullopt;
  for (size_t at = paths.find(kPathSeparator); at != std::string_view::npos;) {
    if (!p.anchor.empty()) {
      size_t hit = find(paths.substr(at), p.anchor);
      if (hit == std::string_view::npos) return false;
      at = paths.rfind(kPathSeparator, at + hit);
    }
    size_t end = paths.find(kPathSeparator, at + 1);
    std::string_view path = paths.substr(at + 1, end == std::string_view::npos ? end : end - at - 1);
    if (p.check_found && !json::is_valid_utf8(path)) return std::nullopt;
    if (path_matches(path, p)) return true;
    at = end;
  }
  return false;
}

void match_function(sqlite3_context* context, int, sqlite3_value** args) {
  if (sqlite3_value_type(args[0]) != SQLITE_TEXT) return sqlite3_result_null(context);
  auto* pattern = static_cast<Pattern*>(sqlite3_get_auxdata(context, 1));
  if (pattern == nullptr) {
    const char* search = reinterpret_cast<const char*>(sqlite3_value_text(args[1]));
    if (search == nullptr) return sqlite3_result_null(context);
    auto compiled = std::make_unique<Pattern>(
        compile(std::string_view(search, static_cast<size_t>(sqlite3_value_bytes(args[1])))));
    pattern = compiled.get();
    sqlite3_set_auxdata(context, 1, compiled.release(), [](void* p) { delete static_cast<Pattern*>(p); });
    // SQLite may drop the value at once; read it back before use.
    pattern = static_cast<Pattern*>(sqlite3_get_auxdata(context, 1));
    if (pattern == nullptr) return sqlite3_result_null(context);
  }
  // As a blob the stored bytes are read in place; as text SQLite would copy them to end them
  // with a NUL.
  const char* text = static_cast<const char*>(sqlite3_value_blob(args[0]));
  auto found = match(std::string_view(text, static_cast<size_t>(sqlite3_value_bytes(args[0]))), *pattern);
  if (!found) return sqlite3_result_null(context);
  sqlite3_result_int(context, *found ? 1 : 0);
}

}  // namespace

bool path_texts_can_match(std::string_view search) {
  if (search.find('\0') != std::string_view::npos || search.find(kPathSeparator) != std::string_view::npos) {
    return false;
  }
  if (!json::is_valid_utf8(search)) return false;
  for (std::string_view confused : {"\xef\xbf\xbd", "\xef\xbf\xbe", "\xef\xbf\xbf"}) {
    if (search.find(confused) != std::string_view::npos) return false;
  }
  return true;
}

std::optional<bool> path_texts_match(std::string_view paths, std::string_view lowered_search) {
  return match(paths, compile(lowered_search));
}

std::string ascii_lowercase(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

std::expected<void, std::string> register_path_search(const Connection& db) {
  if (sqlite3_create_function_v2(db.get(), "path_texts_match", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                 match_function, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(db.error_text());
  }
  return {};
}

}  // namespace velmora::storage
