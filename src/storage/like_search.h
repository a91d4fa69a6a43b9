#pragma once
// The dashboard's text search outside SQL: a search text matched against texts kept in ASCII
// lower case, each behind kTextSeparator, the way `text LIKE '%search%'` matches each text on
// its own; and the grams of three and four bytes by which a run of texts is passed over
// without reading it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::storage {

// The byte in front of every kept text.
inline constexpr char kTextSeparator = '\x01';

// Whether a text can be kept for matching here: it holds neither the separator nor a NUL (LIKE
// reads a text only up to a NUL).
bool can_keep_text(std::string_view text);

// The text as it is kept: ASCII letters in lower case.
std::string ascii_lowercase(std::string_view text);

// A set of grams (three or four ASCII bytes), hashed into the bits of a power of two bytes:
// kGramBytes for the paths of a block, kTitleGramBytes for its titles and notes, which are few.
inline constexpr size_t kGramBits = 8192;
inline constexpr size_t kGramBytes = kGramBits / 8;
inline constexpr size_t kTitleGramBytes = 128;

// Adds every gram of `text` whose three bytes are ASCII to `grams`, a set of a power of two bytes.
void add_grams(std::string_view text, std::string& grams);

class LikeSearch {
 public:
  // `search` as typed: % and _ stay LIKE's wildcards.
  explicit LikeSearch(std::string_view search);

  // Whether matching here answers as LIKE would: not for a search holding the separator, a NUL,
  // malformed UTF-8 or a character LIKE confuses with others (U+FFFD, U+FFFE, U+FFFF).
  bool decidable() const { return decidable_; }

  // Whether some text of `texts` (each behind the separator) is LIKE '%search%'; nothing when
  // malformed UTF-8 in the texts could change the answer.
  std::optional<bool> match(std::string_view texts) const;

  // Whether `grams` (a set of a power of two bytes) holds every gram a matching text contains.
  bool may_match(std::string_view grams) const;

  // The bytes every matching text contains; empty when there are none.
  std::string_view anchor() const { return pattern_.anchor; }
  // The first place of the anchor in `text` at or after `from`, or npos.
  size_t find_anchor(std::string_view text, size_t from = 0) const;
  // Whether the one text `text` is LIKE '%search%', given whether the anchor occurs in it;
  // nothing when malformed UTF-8 in it could change the answer.
  std::optional<bool> match_text(std::string_view text, bool anchor_found) const;

  struct Pattern {
    std::vector<std::string> pieces;  // the lowered search split at its % signs
    std::string anchor;               // the longest run without _, which every match contains
    bool check_all = false;           // LIKE may match bytes other than the anchor's: check all texts
    bool check_found = false;         // _ steps over characters: check each text the anchor finds
  };

 private:
  bool decidable_;
  Pattern pattern_;
  std::vector<uint32_t> grams_;  // hashed, before they are cut to a set's size
};

}  // namespace velmora::storage
