#pragma once
// The dashboard's search of file paths over the per-job path texts: each job's paths,
// ASCII-lowercased, each one preceded by kPathSeparator, matched the way LIKE '%search%'
// matches each path on its own.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "src/storage/sqlite.h"

namespace velmora::storage {

// The byte in front of every path of a path text; paths holding it or a NUL are left out
// of the path texts and counted as loose paths of their job instead.
inline constexpr char kPathSeparator = '\x01';

// Whether matching the path texts answers as LIKE would for this search: not when it holds
// the separator, a NUL, malformed UTF-8 or a character LIKE confuses with others (U+FFFD,
// U+FFFE, U+FFFF).
bool path_texts_can_match(std::string_view search);

// Whether some path of `paths` is LIKE '%search%', for the ASCII-lowercased search text
// (% and _ stay wildcards); nothing when malformed UTF-8 in the paths could change the answer.
std::optional<bool> path_texts_match(std::string_view paths, std::string_view lowered_search);

// The search text as path texts store paths: ASCII letters in lower case.
std::string ascii_lowercase(std::string_view text);

// Makes path_texts_match(paths, lowered_search) callable from SQL on `db`: 1, 0, or NULL
// when only LIKE over the files can tell.
std::expected<void, std::string> register_path_search(const Connection& db);

}  // namespace velmora::storage
