#include "src/app/watch_commands.h"

#include "core/json/convert.h"
#include "core/json/messages.h"
#include "src/storage/history.h"
#include "src/storage/runtime_preferences.h"

namespace velmora::app {

namespace {

bool is_true(const json::Value& preferences, std::string_view key) {
  const json::Value* v = preferences.find(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

}  // namespace

Answer load_watch_history(App& app, std::string_view id) {
  if (id.size() > kMaxWatchIdBytes) return std::unexpected(std::string("Invalid watcher"));
  return to_answer(storage::list_watch_jobs(*app.storage, id));
}

Answer set_automation_running(App& app, bool enabled) {
  app.watch_session.running.store(enabled);
  return null_answer();
}

bool automation_on_startup(const json::Value& preferences) {
  return is_true(preferences, "automationEnabled") && is_true(preferences, "automationOnStartup");
}

WatchServices basic_watch_services() {
  WatchServices w;
  w.check_folders = [](const json::Value& folders) -> std::expected<void, std::string> {
    if (!folders.is_array())
      return std::unexpected(json::invalid_type(json::found_word(folders), "a sequence"));
    return {};
  };
  w.set_watch_folders = [](App&, const json::Value& folders) -> std::expected<void, std::string> {
    if (folders.as_array().size() > kMaxWatchFolders) {
      return std::unexpected(std::string("Maximum 12 watch folders"));
    }
    return std::unexpected(std::string("Watch folders are not available in this build"));
  };
  w.start_automation = [](App& app) {
    json::Value preferences = storage::load_preferences(*app.storage);
    app.watch_session.running.store(automation_on_startup(preferences));
  };
  return w;
}

}  // namespace velmora::app
