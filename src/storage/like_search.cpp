#include "src/storage/like_search.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json/utf8.h"

namespace velmora::storage {
namespace {

using Pattern = LikeSearch::Pattern;

// The search split at its % signs; each piece matches a fixed number of characters (bytes
// literally, _ any one character) and the pieces must occur in order within one text.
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

// Grams of three and of four ASCII bytes, each hashed to 32 bits; a set of 2^n bits takes the
// top n of them.
uint32_t gram_hash(uint32_t key) {
  return key * 2654435761u;
}
int gram_shift(size_t bytes) {
  return 32 - std::countr_zero(bytes * 8);
}

// Calls `bit(hash)` for every gram of `text` whose bytes are ASCII and not `skip`.
template <class Bit>
void each_gram(std::string_view text, int skip, Bit&& bit) {
  uint32_t key = 0;  // the last bytes, 7 bits each
  size_t run = 0;    // how many of them are usable
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c == skip) {
      run = 0;
      continue;
    }
    key = (key << 7 | c) & ((1u << 28) - 1);
    ++run;
    if (run >= 3) bit(gram_hash(key & ((1u << 21) - 1)));
    if (run >= 4) bit(gram_hash(key | 1u << 28));
  }
}

// The grams of the runs of ASCII bytes between the wildcards: every text LIKE matches holds
// them, since an ASCII character of the search matches only that byte or its other case.
std::vector<uint32_t> search_grams(const Pattern& p) {
  std::vector<uint32_t> grams;
  for (const auto& piece : p.pieces) {
    each_gram(piece, '_', [&](uint32_t hash) { grams.push_back(hash); });
  }
  return grams;
}

// The first place of `needle` in `hay`, or npos. A run of texts is megabytes searched a few
// hundred bytes at a time: candidates are the places where both the first and the last byte of
// the needle match, sixteen places at a time, with no set-up per call.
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
size_t match_at(std::string_view text, size_t at, std::string_view piece) {
  for (char c : piece) {
    if (at >= text.size()) return std::string_view::npos;
    if (c == '_') {
      at += char_length(static_cast<unsigned char>(text[at]));
    } else if (text[at++] != c) {
      return std::string_view::npos;
    }
  }
  return at <= text.size() ? at : std::string_view::npos;
}

// The pieces in order, each at its leftmost place after the one before.
bool text_matches(std::string_view text, const Pattern& p) {
  size_t from = 0;
  for (const auto& piece : p.pieces) {
    size_t end = std::string_view::npos;
    for (size_t at = from; at < text.size() && end == std::string_view::npos; ++at) {
      if ((static_cast<unsigned char>(text[at]) & 0xc0) != 0x80) end = match_at(text, at, piece);
    }
    if (end == std::string_view::npos) return false;
    from = end;
  }
  return true;
}

}  // namespace

bool can_keep_text(std::string_view text) {
  return text.find('\0') == std::string_view::npos && text.find(kTextSeparator) == std::string_view::npos;
}

std::string ascii_lowercase(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

void add_grams(std::string_view text, std::string& grams) {
  int shift = gram_shift(grams.size());
  each_gram(text, -1, [&](uint32_t hash) {
    uint32_t bit = hash >> shift;
    grams[bit / 8] = static_cast<char>(grams[bit / 8] | (1 << (bit % 8)));
  });
}

LikeSearch::LikeSearch(std::string_view search)
    : decidable_(can_keep_text(search) && json::is_valid_utf8(search)),
      pattern_(compile(ascii_lowercase(search))),
      grams_(search_grams(pattern_)) {
  for (std::string_view confused : {"\xef\xbf\xbd", "\xef\xbf\xbe", "\xef\xbf\xbf"}) {
    if (search.find(confused) != std::string_view::npos) decidable_ = false;
  }
}

bool LikeSearch::may_match(std::string_view grams) const {
  if (grams.empty() || !std::has_single_bit(grams.size())) return true;
  int shift = gram_shift(grams.size());
  for (uint32_t hash : grams_) {
    uint32_t bit = hash >> shift;
    if (((static_cast<unsigned char>(grams[bit / 8]) >> (bit % 8)) & 1) == 0) return false;
  }
  return true;
}

size_t LikeSearch::find_anchor(std::string_view text, size_t from) const {
  if (from > text.size()) return std::string_view::npos;
  size_t at = find(text.substr(from), pattern_.anchor);
  return at == std::string_view::npos ? at : from + at;
}

std::optional<bool> LikeSearch::match_text(std::string_view text, bool anchor_found) const {
  const Pattern& p = pattern_;
  if (p.check_all && !json::is_valid_utf8(text)) return std::nullopt;
  if (!p.anchor.empty() && !anchor_found) return false;
  if (p.check_found && !json::is_valid_utf8(text)) return std::nullopt;
  // One piece without _ is the anchor itself, which starts a character.
  if (p.pieces.size() == 1 && !p.check_found) return true;
  return text_matches(text, p);
}

std::optional<bool> LikeSearch::match(std::string_view texts) const {
  const Pattern& p = pattern_;
  if (p.check_all && !json::is_valid_utf8(texts)) return std::nullopt;
  for (size_t at = texts.find(kTextSeparator); at != std::string_view::npos;) {
    if (!p.anchor.empty()) {
      size_t hit = find(texts.substr(at), p.anchor);
      if (hit == std::string_view::npos) return false;
      at = texts.rfind(kTextSeparator, at + hit);
    }
    size_t end = texts.find(kTextSeparator, at + 1);
    std::string_view text = texts.substr(at + 1, end == std::string_view::npos ? end : end - at - 1);
    if (p.check_found && !json::is_valid_utf8(text)) return std::nullopt;
    if (text_matches(text, p)) return true;
    at = end;
  }
  return false;
}

}  // namespace velmora::storage
