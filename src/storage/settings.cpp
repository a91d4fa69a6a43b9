/*
 * Reads and writes single entries of the settings table, writing JSON values as text inside
 * with_writer and parsing them back inside with_connection, so a failed parse reaches the caller
 * the same way as a database error.
 */
#include "src/storage/settings.h"

#include "core/base/status_macros.h"
#include "core/json/parse.h"

namespace velmora::storage {

std::expected<std::optional<json::Value>, std::string> get_setting(Storage& storage, std::string_view key) {
  return with_connection(
      storage, [&](Connection& db) -> std::expected<std::optional<json::Value>, std::string> {
        VELMORA_TRY(auto statement, prepare_bound(db, "SELECT value FROM settings WHERE key=?1", key));
        VELMORA_TRY(auto text,
                    read_first_row(statement, [](const Statement& row) { return row.column_text(0); }));
        if (!text) return std::nullopt;
        // The view in text borrows the memory of statement's current row, so it is parsed here,
        // before the statement is stepped again or destroyed.
        VELMORA_TRY(auto value, json::parse_value(*text));
        return std::optional<json::Value>(std::move(value));
      });
}

std::expected<void, std::string> put_setting(Storage& storage, std::string_view key,
                                             const json::Value& value) {
  return with_writer(storage, [&](Connection& db) -> std::expected<void, std::string> {
    std::string text = json::to_text(value);
    return execute(
        db,
        "INSERT INTO settings(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
        key, std::string_view(text));
  });
}

}  // namespace velmora::storage
