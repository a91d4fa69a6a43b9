#pragma once
// The commands on stored values and history entries: load_value, save_value, load_report,
// create_history, update_history and delete_history.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "core/model/pipeline.h"
#include "src/app/answer.h"
#include "src/app/app.h"

namespace velmora::app {

// The stored value, or null when the key has none.
Answer load_value(App& app, std::string_view key);

// Stores `value` under `key`. The key "preferences" is validated first and its logLevel becomes
// the log filter, before the store (a failing store keeps the new level).
Answer save_value(App& app, std::string_view key, const json::Value& value);

Answer load_report(App& app, std::int64_t id);
// A draft entry: its id.
Answer create_history(App& app, const std::vector<std::string>& paths, const Pipeline& pipeline,
                      std::string_view title, std::string_view notes);
Answer update_history(App& app, std::int64_t id, std::string_view title, std::string_view notes,
                      const Pipeline& pipeline);
Answer delete_history(App& app, std::int64_t id);

}  // namespace velmora::app
