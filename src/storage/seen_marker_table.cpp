/*
 * Keeps, for each marker key, a table of paths with the signature last recorded for them.
 * Installation creates the table and moves in markers that an earlier form held as JSON texts
 * among the settings, removing those texts. After that, callers can load a key's whole map,
 * replace it, or apply a set of changes to it. The functions that take a Storage obtain the
 * connection themselves, while those that take a Connection work on the caller's.
 */
#include "src/storage/seen_marker_table.h"

#include "core/base/status_macros.h"
#include "core/json/parse.h"
#include "src/storage/transaction.h"

namespace velmora::storage {
namespace {

// The primary key allows one signature for a path under each key, and the upsert below relies on
// it to detect a conflict. Without a rowid the rows are stored in key order, so those of one
// marker key lie together.
constexpr char kCreate[] =
    "CREATE TABLE IF NOT EXISTS seen_markers(marker_key TEXT NOT NULL,path TEXT NOT NULL,"
    "signature TEXT NOT NULL,PRIMARY KEY(marker_key,path)) WITHOUT ROWID";
// The settings keys of markers kept the earlier way: "watchSeen-" and anything ('.' follows '-').
constexpr char kStoredValues[] =
    "SELECT key,value FROM settings WHERE key>='watchSeen-' AND key<'watchSeen.'";
// A path already present gets the new signature instead of an error.
constexpr char kUpsert[] =
    "INSERT INTO seen_markers(marker_key,path,signature) VALUES(?1,?2,?3) "
    "ON CONFLICT(marker_key,path) DO UPDATE SET signature=excluded.signature";

std::expected<bool, std::string> any_stored_value(Connection& db) {
  VELMORA_TRY(auto statement, Statement::prepare(db, kStoredValues));
  return statement.step();
}

// One statement serves all rows. It opens no transaction of its own, so callers wrap it in one to
// keep the rows together.
std::expected<void, std::string> insert_all(Connection& db, std::string_view key, const MarkerMap& markers) {
  VELMORA_TRY(auto insert, Statement::prepare(db, kUpsert));
  for (const auto& [path, signature] : markers) {
    // SQLite refuses to bind values to a statement that has run and has not been reset.
    insert.reset();
    VELMORA_RETURN_IF_ERROR(insert.bind(1, key));
    VELMORA_RETURN_IF_ERROR(insert.bind(2, std::string_view(path)));
    VELMORA_RETURN_IF_ERROR(insert.bind(3, std::string_view(signature)));
    VELMORA_RETURN_IF_ERROR(insert.run());
  }
  return {};
}

// The markers of a stored value; none when it is not an object of texts.
MarkerMap markers_of(std::string_view text) {
  MarkerMap markers;
  auto value = json::parse_value(text);
  if (!value || !value->is_object()) return markers;
  for (const auto& [path, signature] : value->as_object()) {
    // One signature of another kind discards them all: {"a":"1","b":2} gives no markers, not just
    // "a".
    if (!signature.is_string()) return {};
    markers.emplace_hint(markers.end(), path, signature.as_string());
  }
  return markers;
}

std::expected<void, std::string> move_stored_values(Connection& db) {
  VELMORA_TRY(auto statement, Statement::prepare(db, kStoredValues));
  // All rows are collected before anything is changed, because deleting from settings while the
  // query still walks it could disturb what it returns.
  std::vector<std::pair<std::string, MarkerMap>> moved;
  for (;;) {
    VELMORA_TRY(auto more, statement.step());
    if (!more) break;
    VELMORA_TRY(auto key, statement.column_text(0));
    VELMORA_TRY(auto text, statement.column_text(1));
    // The key is copied, since SQLite's column text does not outlive the next step.
    moved.emplace_back(std::string(key), markers_of(text));
  }
  for (const auto& [key, markers] : moved) {
    // The stored value wins over rows already in the table for that key. The full settings key,
    // "watchSeen-" included, becomes the marker key.
    VELMORA_RETURN_IF_ERROR(execute(db, "DELETE FROM seen_markers WHERE marker_key=?1", key));
    VELMORA_RETURN_IF_ERROR(insert_all(db, key, markers));
    // Removed even when its text gave no markers, so the same value is not found again at the next
    // installation.
    VELMORA_RETURN_IF_ERROR(execute(db, "DELETE FROM settings WHERE key=?1", key));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> install_seen_markers(Connection& db) {
  VELMORA_RETURN_IF_ERROR(db.exec(kCreate));
  // Looked up first without the write lock, so a database with nothing left to move does not have
  // to wait for a writer.
  VELMORA_TRY(auto stored, any_stored_value(db));
  if (!stored) return {};
  // Another process opening the file may be moving them too: looked up again under the write lock.
  return in_write_transaction(db, [&] { return move_stored_values(db); });
}

// A key without rows gives an empty map and not an error.
std::expected<MarkerMap, std::string> load_seen_markers(Storage& storage, std::string_view key) {
  return with_connection(storage, [&](Connection& db) -> std::expected<MarkerMap, std::string> {
    VELMORA_TRY(
        auto statement,
        prepare_bound(db, "SELECT path,signature FROM seen_markers WHERE marker_key=?1 ORDER BY path", key));
    MarkerMap markers;
    for (;;) {
      VELMORA_TRY(auto more, statement.step());
      if (!more) return markers;
      VELMORA_TRY(auto path, statement.column_text(0));
      VELMORA_TRY(auto signature, statement.column_text(1));
      // The rows arrive in path order, so the end is the right hint for a map sorted the same way.
      markers.emplace_hint(markers.end(), path, signature);
    }
  });
}

// Deletion and insertion share one transaction, so another connection sees the old set or the new
// one, not the gap between. An empty map simply clears the key.
std::expected<void, std::string> replace_seen_markers(Storage& storage, std::string_view key,
                                                      const MarkerMap& markers) {
  return with_writer(storage, [&](Connection& db) {
    return in_write_transaction(db, [&]() -> std::expected<void, std::string> {
      VELMORA_RETURN_IF_ERROR(execute(db, "DELETE FROM seen_markers WHERE marker_key=?1", key));
      return insert_all(db, key, markers);
    });
  });
}

// Paths named in neither map keep their rows. Removals come first, so a path in both maps ends
// with the signature from `handled`.
std::expected<void, std::string> update_seen_markers(Storage& storage, std::string_view key,
                                                     const MarkerMap& handled, const MarkerMap& gone) {
  return with_writer(storage, [&](Connection& db) {
    return in_write_transaction(db, [&]() -> std::expected<void, std::string> {
      // The signature must match too: if `gone` has "a" with "s1" but the table already holds
      // "s2", the newer row stays.
      VELMORA_TRY(auto drop,
                  Statement::prepare(
                      db, "DELETE FROM seen_markers WHERE marker_key=?1 AND path=?2 AND signature=?3"));
      for (const auto& [path, signature] : gone) {
        drop.reset();
        VELMORA_RETURN_IF_ERROR(drop.bind(1, key));
        VELMORA_RETURN_IF_ERROR(drop.bind(2, std::string_view(path)));
        VELMORA_RETURN_IF_ERROR(drop.bind(3, std::string_view(signature)));
        VELMORA_RETURN_IF_ERROR(drop.run());
      }
      return insert_all(db, key, handled);
    });
  });
}

// Takes the caller's connection and starts no transaction, so it can be made part of a larger
// write.
std::expected<void, std::string> put_seen_marker(Connection& db, std::string_view key, std::string_view path,
                                                 std::string_view signature) {
  return execute(db, kUpsert, key, path, signature);
}

}  // namespace velmora::storage
