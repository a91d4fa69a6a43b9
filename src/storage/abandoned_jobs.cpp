#include "src/storage/abandoned_jobs.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/base/status_macros.h"
#include "core/platform/current_process.h"
#include "core/platform/process_exists.h"
#include "core/platform/process_start.h"
#include "src/storage/transaction.h"

namespace velmora::storage {
namespace {

// A process id on a row: 0 (never recorded) and this process's own (a number taken over by this
// process, whose own jobs are not yet made) are no live owner. With the host's start on the row, a
// process that took its number later (after a restart, say) is none either; without it (rows of
// older builds, or a system that did not say) the number alone decides.
bool lives(int64_t pid, std::string_view start) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  const auto id = static_cast<platform::ProcessId>(pid);
  if (id == platform::current_process_id() || !platform::process_exists(id)) return false;
  if (start.empty()) return true;
  const auto now = platform::process_start_mark(id);
  return !now || *now == start;
}

}  // namespace

std::expected<void, std::string> mark_abandoned_jobs(Connection& db) {
  return in_write_transaction(db, [&]() -> std::expected<void, std::string> {
    VELMORA_TRY(
        auto running,
        Statement::prepare(db, "SELECT id,host_pid,worker_pid,host_start FROM jobs WHERE status='running'"));
    VELMORA_TRY(auto abandoned,
                read_rows(running, [](const Statement& row) -> std::expected<int64_t, std::string> {
                  VELMORA_TRY(const int64_t id, row.column_int64(0));
                  VELMORA_TRY(const int64_t host, row.column_int64(1));
                  VELMORA_TRY(const int64_t worker, row.column_int64(2));
                  VELMORA_TRY(const auto start, row.column_text(3));
                  // A worker whose host has ended only clears up and ends; rows of older builds name
                  // their worker alone.
                  return (host != 0 ? lives(host, start) : lives(worker, {})) ? int64_t{0} : id;
                }));
    for (const int64_t id : abandoned) {
      if (id == 0) continue;
      VELMORA_RETURN_IF_ERROR(execute(db, "UPDATE jobs SET status='interrupted' WHERE id=?1", id));
    }
    return db.exec(
        "UPDATE files SET status='interrupted' WHERE status IN ('queued','processing') AND job_id IN "
        "(SELECT id FROM jobs WHERE status='interrupted')");
  });
}

}  // namespace velmora::storage
