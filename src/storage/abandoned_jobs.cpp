#include "src/storage/abandoned_jobs.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/base/status_macros.h"
#include "core/platform/current_process.h"
#include "core/platform/process_exists.h"
#include "core/platform/process_start.h"
#include "src/storage/transaction.h"
#include "src/storage/unfinished_work.h"

namespace velmora::storage {
namespace {

// A process's start is read to the second; the job's row is made after its host began.
constexpr int64_t kStartSlackMs = 2000;

// A process id on a row: 0 (never recorded) and this process's own (a number taken over by this
// process, whose own jobs are not yet made) are no live owner. With the host's start on the row, a
// process that took its number later (after a restart, say) is none either. Without a start that
// can be compared (rows of older builds, a system that does not say, a process this user may not
// look at), the process is the job's only when what can be read of it says so: it began before
// the job's row was made and runs this program; a process of which neither can be read is not.
bool lives(int64_t pid, std::string_view start, int64_t created_ms) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  const auto id = static_cast<platform::ProcessId>(pid);
  if (id == platform::current_process_id() || !platform::process_exists(id)) return false;
  if (!start.empty()) {
    if (const auto now = platform::process_start_mark(id)) return *now == start;
  }
  const auto began = platform::process_start_unix_ms(id);
  const auto program = platform::process_program(id);
  const auto ours = platform::process_program(platform::current_process_id());
  return began && program && ours && *began <= created_ms + kStartSlackMs && *program == *ours;
}

}  // namespace

std::expected<void, std::string> mark_abandoned_jobs(Connection& db) {
  return in_write_transaction(db, [&]() -> std::expected<void, std::string> {
    VELMORA_RETURN_IF_ERROR(settle_ended_entries(db));
    VELMORA_TRY(
        auto running,
        Statement::prepare(db,
                           "SELECT id,host_pid,worker_pid,host_start,CAST(round((julianday(created_at)-"
                           "2440587.5)*86400000.0) AS INTEGER) FROM jobs WHERE status='running'"));
    VELMORA_TRY(
        auto abandoned, read_rows(running, [](const Statement& row) -> std::expected<int64_t, std::string> {
          VELMORA_TRY(const int64_t id, row.column_int64(0));
          VELMORA_TRY(const int64_t host, row.column_int64(1));
          VELMORA_TRY(const int64_t worker, row.column_int64(2));
          VELMORA_TRY(const auto start, row.column_text(3));
          // A time that cannot be read counts as none: no process began before it.
          const int64_t created = row.column_type(4) == SQLITE_INTEGER ? *row.column_int64(4) : INT64_MIN / 2;
          // A worker whose host has ended only clears up and ends; rows of older builds name
          // their worker alone.
          return (host != 0 ? lives(host, start, created) : lives(worker, {}, created)) ? int64_t{0} : id;
        }));
    for (const int64_t id : abandoned) {
      if (id == 0) continue;
      VELMORA_RETURN_IF_ERROR(execute(db, "UPDATE jobs SET status='interrupted' WHERE id=?1", id));
      VELMORA_RETURN_IF_ERROR(execute(
          db, "UPDATE files SET status='interrupted' WHERE job_id=?1 AND status IN ('queued','processing')",
          id));
      VELMORA_RETURN_IF_ERROR(note_job_interrupted(db, id));
    }
    return {};
  });
}

}  // namespace velmora::storage
