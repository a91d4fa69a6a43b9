/*
 * Turns one result row of the dashboard statement into the JSON object of a job.
 * read_summary_columns checks columns 0 to 14 in order and stops at the first that fails;
 * job_summary builds the object from what was read. The text fields still point into the row, so
 * the object has to be built before the statement moves on.
 */
#include "src/storage/dashboard_row.h"

#include <vector>

#include "core/base/status_macros.h"
#include "src/storage/history.h"

namespace velmora::storage {

std::expected<SummaryColumns, std::string> read_summary_columns(const Statement& row) {
  SummaryColumns c;
  VELMORA_TRY(c.id, row.column_int64(0));
  VELMORA_TRY(c.created_at, row.column_text(1));
  VELMORA_TRY(c.status, row.column_text(2));
  VELMORA_TRY(c.pipeline, row.column_text(3));
  VELMORA_TRY(c.title, row.column_text(4));
  VELMORA_TRY(c.notes, row.column_text(5));
  VELMORA_TRY(c.finished_at, row.column_text(6));
  VELMORA_TRY(c.total, row.column_int64(7));
  VELMORA_TRY(c.done, row.column_int64(8));
  VELMORA_TRY(c.errors, row.column_int64(9));
  VELMORA_TRY(c.input_size, row.column_int64(10));
  VELMORA_TRY(c.output_size, row.column_int64(11));
  VELMORA_TRY(c.saved, row.column_int64(12));
  VELMORA_TRY(c.thumbnail, row.column_text(13));
  VELMORA_TRY(c.duration, row.column_number(14));
  return c;
}

json::Value job_summary(const SummaryColumns& c) {
  std::vector<json::Object::Member> m;
  // Members go in by ascending key, so a new field belongs at its sorted place here.
  m.reserve(15);
  m.emplace_back("createdAt", c.created_at);
  m.emplace_back("done", c.done);
  m.emplace_back("duration", c.duration);
  m.emplace_back("errors", c.errors);
  m.emplace_back("finishedAt", c.finished_at);
  m.emplace_back("id", c.id);
  m.emplace_back("inputSize", c.input_size);
  m.emplace_back("notes", c.notes);
  m.emplace_back("outputSize", c.output_size);
  // Text that does not parse becomes null here and does not fail the row.
  m.emplace_back("pipeline", parse_or_null(c.pipeline));
  m.emplace_back("saved", c.saved);
  m.emplace_back("status", c.status);
  m.emplace_back("thumbnail", parse_or_null(c.thumbnail));
  m.emplace_back("title", c.title);
  m.emplace_back("total", c.total);
  return json::Value(json::Object::from_members(std::move(m)));
}

}  // namespace velmora::storage
