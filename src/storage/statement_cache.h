#pragma once
// Prepared statements of one connection kept for repeated use: each text is prepared once and
// handed out reset, without bindings.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/status_macros.h"
#include "src/storage/sqlite.h"

namespace velmora::storage {

// A parameter bound as a blob.
struct Blob {
  std::string_view bytes;
};
inline Blob blob(std::string_view bytes) {
  return Blob{bytes};
}

class StatementCache {
 public:
  explicit StatementCache(const Connection& db) : db_(&db) {}
  StatementCache(StatementCache&&) = default;

  // The statement of `sql`, a text that outlives the cache, with `params` bound to ?1, ?2, ...
  template <class... Params>
  std::expected<Statement*, std::string> get(const char* sql, const Params&... params) {
    VELMORA_TRY(auto* statement, statement_of(sql));
    int index = 0;
    std::expected<void, std::string> bound;
    ((bound ? (bound = bind_one(*statement, ++index, params), 0) : 0), ...);
    VELMORA_RETURN_IF_ERROR(std::move(bound));
    return statement;
  }

  // Resets every statement, so that none keeps a read open.
  void reset_all() {
    for (auto& [sql, statement] : cache_) statement.reset();
  }

 private:
  template <class T>
  static std::expected<void, std::string> bind_one(Statement& statement, int index, const T& value) {
    return statement.bind(index, value);
  }
  static std::expected<void, std::string> bind_one(Statement& statement, int index, const Blob& value) {
    return statement.bind_blob(index, value.bytes);
  }

  std::expected<Statement*, std::string> statement_of(const char* sql) {
    auto found = cache_.find(sql);
    if (found != cache_.end()) {
      found->second.reset();
      return &found->second;
    }
    VELMORA_TRY(auto prepared, Statement::prepare(*db_, sql));
    return &cache_.try_emplace(sql, std::move(prepared)).first->second;
  }

  const Connection* db_;
  std::map<const char*, Statement> cache_;  // keyed by the text's address
};

}  // namespace velmora::storage
