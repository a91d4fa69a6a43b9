#pragma once
// The jobs that a process which has ended left 'running': they and their unfinished files become
// 'interrupted', and what they left stays in the record of unfinished work for a later job. A job
// whose host (by the process id and start on its row; its worker's id on a row without one) still
// lives is left running, so that a command-line job opening the history beside a window's, or the
// window starting beside a command-line job, never marks the other's job.

#include <expected>
#include <string>

#include "src/storage/sqlite.h"

namespace velmora::storage {

std::expected<void, std::string> mark_abandoned_jobs(Connection& db);

}  // namespace velmora::storage
