/*
 * Holds fixed error texts and builds those that carry a number or a name. The constants are views
 * of literals; the housekeeping commands copy them into a std::string to return as the error of a
 * std::expected. Tests compare several of them word for word, so a changed wording breaks them.
 * Some texts are Polish with non-ASCII letters, so the file has to stay UTF-8.
 */
#pragma once
// The texts that the database layer, history, preferences and the cache folders return.

#include <string>
#include <string_view>

namespace velmora::storage {

// The database connection and its statements.
inline constexpr std::string_view kOutOfMemory = "out of memory";
inline constexpr std::string_view kUnknownDatabaseError = "unknown database error";
inline constexpr std::string_view kDatabasePathHasNul = "Database path contains a NUL character";
inline constexpr std::string_view kDatabasePathNotUtf8 = "Database path is not valid UTF-8";
inline constexpr std::string_view kNoStatement = "Statement text holds no statement";
inline constexpr std::string_view kQueryReturnedNoRows = "Query returned no rows";
// bound 1 and needed 2 give "Wrong number of parameters passed to query. Got 1, needed 2".
inline std::string wrong_parameter_count(int bound, int needed) {
  return "Wrong number of parameters passed to query. Got " + std::to_string(bound) + ", needed " +
         std::to_string(needed);
}
// `type` is the column's type word: "Integer", "Real", "Text", "Blob" or "Null".
inline std::string invalid_column_type(std::string_view type, int index, std::string_view name) {
  std::string s = "Invalid column type ";
  // Appended piece by piece because std::string's operator+ takes no string_view before C++26;
  // "Text", 0 and "id" give "Invalid column type Text at index: 0, name: id".
  s.append(type).append(" at index: ").append(std::to_string(index)).append(", name: ").append(name);
  return s;
}
inline std::string invalid_utf8_text_at(int index) {
  return "Invalid UTF-8 text at index: " + std::to_string(index);
}

// Jobs and history.
inline constexpr std::string_view kDescriptionTooLong = "Zbyt długi opis";
// One text for two causes: no such entry, or its job is still running. kNoEntry below names the
// first cause alone.
inline constexpr std::string_view kNoEntryOrJobRunning = "Brak wpisu lub zadanie nadal działa";
inline constexpr std::string_view kNoEntry = "Brak wpisu";
inline constexpr std::string_view kCannotDeleteActiveJob = "Nie można usunąć aktywnego zadania";
// clear_processing_history answers with this when the slot reports an active job; its test expects
// the same words when only a row in the jobs table is still running.
inline constexpr std::string_view kStopBeforeClearingHistory = "Stop processing before clearing history";
// The refusal of clear_application_data, given after automation is already off.
inline constexpr std::string_view kStopProcessingFirst = "Stop processing first";
inline constexpr std::string_view kSearchTooLong = "Search is too long";
inline constexpr std::string_view kDamagedSummaryBlock = "damaged summary block";
inline constexpr std::string_view kNoDatabaseFile = "the history has no file to seal its summaries beside";

// Preferences.
inline constexpr std::string_view kInvalidPreferences = "Invalid preferences";
inline constexpr std::string_view kInvalidTextPreference = "Invalid text preference";
inline constexpr std::string_view kPreferenceTextTooLong = "Preference text too long";
inline constexpr std::string_view kInvalidOutputName = "Invalid output name";
inline constexpr std::string_view kInvalidOption = "Invalid option";
inline constexpr std::string_view kUnknownPreferenceOption = "Unknown preference option";
inline constexpr std::string_view kInvalidPreferenceSwitch = "Invalid preference switch";
inline constexpr std::string_view kInvalidResourceLimit = "Invalid resource limit";
inline constexpr std::string_view kResourceLimitOutOfRange = "Resource limit out of range";
inline constexpr std::string_view kUnsupportedPreferencesVersion = "Unsupported preferences version";
inline std::string unknown_preference(std::string_view key) {
  std::string s = "Unknown preference: ";
  s.append(key);
  return s;
}

// Cache folders.
inline constexpr std::string_view kNoCacheFolder = "No cache folder: neither XDG_CACHE_HOME nor HOME is set";
// Ends clear_application_data before the tables are wiped, as its test checks.
inline constexpr std::string_view kCacheFolderIsLink = "Cache directory cannot be a symlink";
inline constexpr std::string_view kCacheFolderNotOwned = "Cache directory is not owned by the current user";

}  // namespace velmora::storage
