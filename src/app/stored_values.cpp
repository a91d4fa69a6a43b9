/*
 * Turns the page's commands on settings and history entries into storage calls and wraps each
 * result or error as an Answer. Every function dereferences app.storage unchecked, so set-up must
 * have succeeded before the first command.
 */
#include "src/app/stored_values.h"

#include "core/base/status_macros.h"
#include "core/log/log.h"
#include "src/app/log_facility.h"
#include "src/storage/history.h"
#include "src/storage/jobs.h"
#include "src/storage/preferences.h"
#include "src/storage/settings.h"

namespace velmora::app {

Answer load_value(App& app, std::string_view key) {
  // A failed read leaves here with its error; a key without a value is no error and goes on to the
  // null answer.
  VELMORA_TRY(auto stored, storage::get_setting(*app.storage, key));
  if (!stored) return null_answer();
  return value_answer(*stored);
}

Answer save_value(App& app, std::string_view key, const json::Value& value) {
  if (key == storage::kPreferencesKey) {
    // Refused preferences return here, before the log level or the stored value changes. Values
    // under other keys are stored without this check.
    VELMORA_RETURN_IF_ERROR(storage::validate_preferences(value));
    log::set_max_level(log_level_from_preferences(value));
  }
  return to_answer(storage::put_setting(*app.storage, key, value));
}

Answer load_report(App& app, std::int64_t id) {
  return to_answer(storage::load_job_report(*app.storage, id));
}

Answer create_history(App& app, const std::vector<std::string>& paths, const Pipeline& pipeline,
                      std::string_view title, std::string_view notes) {
  VELMORA_TRY(auto id, storage::create_draft_job(*app.storage, paths, pipeline_to_value(pipeline), title,
                                                 notes, app.engine.collect_images));
  return value_answer(json::Value(id));
}

Answer update_history(App& app, std::int64_t id, std::string_view title, std::string_view notes,
                      const Pipeline& pipeline) {
  return to_answer(storage::update_job_entry(*app.storage, id, title, notes, pipeline_to_value(pipeline)));
}

Answer delete_history(App& app, std::int64_t id) {
  return to_answer(storage::delete_job(*app.storage, id));
}

}  // namespace velmora::app
