/*
 * Turns a command name and a JSON argument text into one handler call and one reply.
 * dispatch_command finds the name in kCommands, whose rows pair it with a handler and a flag: the
 * handler runs inside the call, or else on the preview pool or the app's task pool. Handlers that
 * take arguments read them one at a time, return at the first refusal and hand the values to the
 * function that does the work. Queued work holds the App by reference and its own copy of the
 * argument text, so the App has to outlive the tasks of both pools.
 */
#include "src/app/dispatcher.h"

#include <exception>
#include <optional>

#include "core/base/status_macros.h"
#include "src/app/app_links.h"
#include "src/app/async_commands.h"
#include "src/app/command_args.h"
#include "src/app/health.h"
#include "src/app/job_control.h"
#include "src/app/logs_folders.h"
#include "src/app/messages.h"
#include "src/app/preview_pool.h"
#include "src/app/previews.h"
#include "src/app/stored_values.h"
#include "src/app/watch_commands.h"
#include "src/storage/history.h"
#include "src/storage/maintenance.h"
#include "src/updates/gateway.h"
#include "src/updates/notifications.h"
#include "src/updates/update_check.h"
#include "src/updates/update_install.h"
#include "src/watch/watch_folder.h"

namespace velmora::app {

namespace {

using Handler = Answer (*)(App& app, const CommandArgs& args);

// The history database, a managed state that set-up adds.
std::expected<storage::Storage*, std::string> db(App& app, const CommandArgs& args) {
  // Missing storage is refused in the same form as a bad argument, under the name "db". The
  // pointer returned otherwise is borrowed; app.storage keeps the ownership.
  if (!app.storage) return std::unexpected(args.refusal("db", kStorageNotManaged));
  return app.storage.get();
}

// Lets storage functions take the job slot through a callback, without knowing the App. The
// callback captures app by reference, so it must not be kept longer than the App lives.
storage::HoldJobSlot job_slot(App& app) {
  return [&app](const storage::SlotBody& body) { return jobs::hold_job_slot(app.state, body); };
}

// The pointer from db() is dropped here because load_value takes the App itself; the check settles
// that a call without storage is refused before its key is even read. Other handlers below use
// db() in the same way.
Answer run_load_value(App& app, const CommandArgs& a) {
  VELMORA_RETURN_IF_ERROR(db(app, a));
  VELMORA_TRY(auto key, a.text("key"));
  return load_value(app, key);
}

Answer run_save_value(App& app, const CommandArgs& a) {
  VELMORA_RETURN_IF_ERROR(db(app, a));
  VELMORA_TRY(auto key, a.text("key"));
  VELMORA_TRY(auto value, a.any("value"));
  return save_value(app, key, value);
}

Answer run_load_report(App& app, const CommandArgs& a) {
  VELMORA_RETURN_IF_ERROR(db(app, a));
  VELMORA_TRY(auto id, a.integer("id"));
  return load_report(app, id);
}

// The order of the reads decides which refusal a call with several bad arguments gets. Here a bad
// pipeline is reported before a bad title or notes; in run_update_history it comes after them.
Answer run_create_history(App& app, const CommandArgs& a) {
  VELMORA_RETURN_IF_ERROR(db(app, a));
  VELMORA_TRY(auto paths, a.text_list("paths"));
  VELMORA_TRY(auto pipeline, a.pipeline());
  VELMORA_TRY(auto title, a.text("title"));
  VELMORA_TRY(auto notes, a.text("notes"));
  return create_history(app, paths, pipeline, title, notes);
}

Answer run_update_history(App& app, const CommandArgs& a) {
  VELMORA_RETURN_IF_ERROR(db(app, a));
  VELMORA_TRY(auto id, a.integer("id"));
  VELMORA_TRY(auto title, a.text("title"));
  VELMORA_TRY(auto notes, a.text("notes"));
  VELMORA_TRY(auto pipeline, a.pipeline());
  return update_history(app, id, title, notes, pipeline);
}

Answer run_delete_history(App& app, const CommandArgs& a) {
  VELMORA_RETURN_IF_ERROR(db(app, a));
  VELMORA_TRY(auto id, a.integer("id"));
  return delete_history(app, id);
}

Answer run_load_history(App& app, const CommandArgs& a) {
  VELMORA_TRY(auto d, db(app, a));
  VELMORA_TRY(auto offset, a.optional_integer("offset"));
  // A call that leaves the offset out starts at 0.
  return to_answer(storage::load_history(*d, offset.value_or(0)));
}

Answer run_clear_processing_history(App& app, const CommandArgs& a) {
  VELMORA_TRY(auto d, db(app, a));
  return to_answer(storage::clear_processing_history(*d, job_slot(app)));
}

// Storage cannot see the App, so it is handed both things it needs from there: the running flag of
// the watch session and the way to hold the job slot.
Answer run_clear_application_data(App& app, const CommandArgs& a) {
  VELMORA_TRY(auto d, db(app, a));
  return to_answer(storage::clear_application_data(*d, app.watch_session.running, job_slot(app)));
}

Answer run_control_job(App& app, const CommandArgs& a) {
  VELMORA_TRY(auto action, a.text("action"));
  return control_job(app, action);
}

// The paths are read before the storage check, so a call with bad paths and no storage is refused
// for its paths. run_rerun_history has the opposite order. Reordering the lines changes which text
// the page gets.
Answer run_process_images(App& app, const CommandArgs& a) {
  VELMORA_TRY(auto paths, a.text_list("paths"));
  VELMORA_RETURN_IF_ERROR(db(app, a));
  VELMORA_TRY(auto pipeline, a.pipeline());
  return process_images(app, std::move(paths), std::move(pipeline));
}

Answer run_rerun_history(App& app, const CommandArgs& a) {
  VELMORA_RETURN_IF_ERROR(db(app, a));
  VELMORA_TRY(auto id, a.integer("id"));
  return rerun_history(app, id);
}

Answer run_import_images(App& app, const CommandArgs& a) {
  VELMORA_TRY(auto paths, a.text_list("paths"));
  VELMORA_RETURN_IF_ERROR(db(app, a));  // lastInputDirectory goes to the managed storage
  VELMORA_TRY(auto output, a.optional_text("output"));
  return import_images(app, paths, output.value_or(""));
}

Answer run_load_history_dashboard(App& app, const CommandArgs& a) {
  VELMORA_RETURN_IF_ERROR(db(app, a));
  VELMORA_TRY(auto search, a.text("search"));
  VELMORA_TRY(auto days, a.integer("days"));
  VELMORA_TRY(auto preset, a.text("preset"));
  VELMORA_TRY(auto status, a.text("status"));
  VELMORA_TRY(auto offset, a.integer("offset"));
  VELMORA_TRY(auto limit, a.integer("limit"));
  // Passes app.storage itself and not the bare pointer that db() returns.
  return load_history_dashboard_task(app.storage, search, days, preset, status, offset, limit);
}

Answer run_inspect_image(App& app, const CommandArgs& a) {
  VELMORA_TRY(auto path, a.text("path"));
  VELMORA_TRY(auto max_edge, a.u32("maxEdge"));
  VELMORA_RETURN_IF_ERROR(db(app, a));  // the inspection cache reads the preferences
  return inspect_image_task(app, path, max_edge);
}

Answer run_estimate_image(App& app, const CommandArgs& a) {
  VELMORA_TRY(auto path, a.text("path"));
  VELMORA_TRY(auto pipeline, a.pipeline());
  return estimate_image_task(app, path, pipeline);
}

// Unlike run_estimate_image, this sends the pipeline through with_preference_runtime before the
// task gets it. Neither of them checks for storage first.
Answer run_compare_image(App& app, const CommandArgs& a) {
  VELMORA_TRY(auto path, a.text("path"));
  VELMORA_TRY(auto pipeline, a.pipeline());
  return compare_image_task(app, path, with_preference_runtime(app, std::move(pipeline)));
}

Answer run_compare_sample_image(App& app, const CommandArgs& a) {
  VELMORA_TRY(auto pipeline, a.pipeline());
  return compare_sample_image_task(app, with_preference_runtime(app, std::move(pipeline)));
}

Answer run_cache_info(App& app, const CommandArgs& a) {
  VELMORA_TRY(auto d, db(app, a));
  // A second point of refusal: storage may be there and the reading of the cache still fail, and
  // then its error is the answer.
  VELMORA_TRY(auto info, storage::cache_info(*d));
  return value_answer(storage::cache_info_to_value(info));
}

Answer run_clear_cache(App& app, const CommandArgs& a) {
  VELMORA_TRY(auto d, db(app, a));
  return to_answer(storage::clear_cache(*d));
}

Answer run_processing_resources(App&, const CommandArgs&) {
  return value_answer(processing_resources());
}

Answer run_engine_self_test(App& app, const CommandArgs&) {
  return to_answer(app.engine.run_codec_self_test());
}

Answer run_health(App& app, const CommandArgs&) {
  return health_json(health(app));
}

Answer run_export_diagnostics(App& app, const CommandArgs&) {
  return export_diagnostics(app);
}

Answer run_read_application_logs(App& app, const CommandArgs&) {
  return read_application_logs(app);
}

// Both arguments go on as optionals, so a call with neither is not refused here; open_local_folder
// decides what that means.
Answer run_open_local_folder(App& app, const CommandArgs& a) {
  VELMORA_TRY(auto path, a.optional_text("path"));
  VELMORA_TRY(auto kind, a.optional_text("kind"));
  return open_local_folder(app, path, kind);
}

Answer run_request_notification_permission(App& app, const CommandArgs&) {
  return request_notification_permission(app);
}

Answer run_open_app_link(App& app, const CommandArgs& a) {
  VELMORA_TRY(auto kind, a.text("kind"));
  return open_app_link(app, kind);
}

Answer run_set_automation_running(App& app, const CommandArgs& a) {
  VELMORA_TRY(auto enabled, a.boolean("enabled"));
  return set_automation_running(app, enabled);
}

Answer run_set_watch_folders(App& app, const CommandArgs& a) {
  VELMORA_RETURN_IF_ERROR(db(app, a));
  VELMORA_TRY(auto folders, a.required("folders"));
  auto list = watch::watch_folders_from_value(*folders);
  // A list that is present but malformed is refused under the argument's name, with the
  // converter's own error as the reason.
  if (!list) return std::unexpected(a.refusal("folders", list.error()));
  return set_watch_folders(app, *list);
}

Answer run_load_watch_history(App& app, const CommandArgs& a) {
  VELMORA_RETURN_IF_ERROR(db(app, a));
  VELMORA_TRY(auto id, a.text("id"));
  return load_watch_history(app, id);
}

Answer run_check_app_updates(App& app, const CommandArgs&) {
  return check_app_updates(app);
}

Answer run_download_app_update(App& app, const CommandArgs&) {
  return download_app_update(app);
}

Answer run_app_update_status(App& app, const CommandArgs&) {
  return to_answer(updates::app_update_status(app.updates));
}

Answer run_install_app_update(App& app, const CommandArgs& a) {
  VELMORA_TRY(auto on_restart, a.boolean("onRestart"));
  return to_answer(updates::install_app_update(app.update_context, app.updates, on_restart));
}

Answer run_gateway_notifications(App& app, const CommandArgs& a) {
  VELMORA_TRY(auto after, a.optional_text("after"));
  // Built anew for each call, so it follows what the update context holds at that moment. Fields
  // not set here keep their defaults.
  updates::GatewayConfig config;
  config.origin = app.update_context.gateway_origin;
  config.ca_file = app.update_context.ca_file;
  return updates::gateway_notifications(config, after);
}

// One row of the command table. With async false the handler runs on the caller's thread and the
// reply is made before dispatch_command returns; with true it runs as a task of one of the pools.
struct Command {
  std::string_view name;
  bool async;
  Handler run;
};

// Searched from the top, and its order is also the order of command_names(). A new command needs
// its row here and the count of 36 raised wherever it is written. A new preview command must also
// be named in preview_priority, which is asked only about rows marked async.
constexpr Command kCommands[] = {
    {"load_value", false, run_load_value},
    {"save_value", false, run_save_value},
    {"load_report", false, run_load_report},
    {"create_history", false, run_create_history},
    {"update_history", false, run_update_history},
    {"delete_history", false, run_delete_history},
    {"load_history", false, run_load_history},
    {"clear_processing_history", false, run_clear_processing_history},
    {"clear_application_data", false, run_clear_application_data},
    {"control_job", false, run_control_job},
    {"process_images", true, run_process_images},
    {"rerun_history", true, run_rerun_history},
    {"import_images", true, run_import_images},
    {"load_history_dashboard", true, run_load_history_dashboard},
    {"inspect_image", true, run_inspect_image},
    {"estimate_image", true, run_estimate_image},
    {"compare_image", true, run_compare_image},
    {"compare_sample_image", true, run_compare_sample_image},
    {"cache_info", false, run_cache_info},
    {"clear_cache", false, run_clear_cache},
    {"processing_resources", false, run_processing_resources},
    {"engine_self_test", false, run_engine_self_test},
    {"health", false, run_health},
    {"export_diagnostics", false, run_export_diagnostics},
    {"read_application_logs", false, run_read_application_logs},
    {"open_local_folder", false, run_open_local_folder},
    {"request_notification_permission", false, run_request_notification_permission},
    {"open_app_link", false, run_open_app_link},
    {"set_automation_running", false, run_set_automation_running},
    {"set_watch_folders", false, run_set_watch_folders},
    {"load_watch_history", false, run_load_watch_history},
    {"check_app_updates", true, run_check_app_updates},
    {"download_app_update", true, run_download_app_update},
    {"app_update_status", false, run_app_update_status},
    {"install_app_update", false, run_install_app_update},
    {"gateway_notifications", true, run_gateway_notifications},
};
// command_names() copies 36 rows by index: a shorter table would be read past its end, and a
// longer one would lose its last names. The same number stands in the array type in dispatcher.h.
static_assert(std::size(kCommands) == 36);

// The preview pool's priority of a preview command, nothing for the others. Inspections the page
// marks as background (thumbnails) wait behind what the user clicked; estimates have threads of
// their own.
std::optional<PreviewPriority> preview_priority(std::string_view name, std::string_view args_json) {
  if (name == "compare_image" || name == "compare_sample_image") return PreviewPriority::kClicked;
  if (name == "estimate_image") return PreviewPriority::kEstimate;
  // Leaves before any parsing, so the argument text is decoded here for inspect_image alone; the
  // task decodes it again for the handler.
  if (name != "inspect_image") return std::nullopt;
  CommandArgs args(name, args_json);
  const json::Value* background = args.value().find("background");
  // Only a JSON true counts as background. A missing flag, false, or a string such as "true" gives
  // kClicked, so an unclear request is served sooner and not later.
  return background != nullptr && background->is_bool() && background->as_bool()
             ? PreviewPriority::kBackground
             : PreviewPriority::kClicked;
}

// Runs a command's reading and body; an exception that escapes them still answers the call.
Answer run_guarded(const Command& command, App& app, const CommandArgs& args) {
  // Handlers report ordinary failures through the Answer they return. Without this guard, an
  // exception from one run on a pool would leave the page's call without a reply.
  try {
    return command.run(app, args);
  } catch (const std::exception& e) {
    return std::unexpected(task_failed(command.name, e.what()));
  } catch (...) {
    // Reached by thrown objects not derived from std::exception; they carry no text to pass on, so
    // only the command's name is reported.
    return std::unexpected(task_failed(command.name));
  }
}

}  // namespace

// The array is filled on the first call, which the language makes safe between threads, and is not
// changed afterwards. The reference and the names in it stay valid, as the names view string
// literals of the table.
const std::array<std::string_view, 36>& command_names() {
  static const std::array<std::string_view, 36> names = [] {
    std::array<std::string_view, 36> out;
    for (size_t i = 0; i < out.size(); ++i) out[i] = kCommands[i].name;
    return out;
  }();
  return names;
}

// After false the reply has not been used and the caller still has to answer; after true it must
// not. For "load_value" the reply has already been made when true comes back. For "compare_image"
// or "process_images" true means only that the task was submitted, and the reply may come before
// or after the return.
bool dispatch_command(App& app, std::string_view name, std::string_view args_json, CommandReply reply) {
  const Command* command = nullptr;
  for (const auto& c : kCommands) {
    if (c.name == name) {
      command = &c;
      break;
    }
  }
  if (command == nullptr) return false;
  if (!command->async) {
    CommandArgs args(command->name, args_json);
    reply(run_guarded(*command, app, args));
    return true;
  }
  if (auto priority = preview_priority(command->name, args_json)) {
    // The views passed in may be gone by the time the task runs, so the task owns a copy of the
    // arguments. The command pointer can be captured as it is, because it points into the static
    // table.
    app.previews.submit(*priority,
                        [&app, command, payload = std::string(args_json), reply = std::move(reply)] {
                          // Uses command->name and not the name parameter, whose text belongs to
                          // the caller and may no longer exist.
                          CommandArgs args(command->name, payload);
                          reply(run_guarded(*command, app, args));
                        });
    return true;
  }
  // For asynchronous commands without a preview priority, such as process_images or
  // check_app_updates. The reply is still intact here, since the branch above returns once it has
  // moved it away.
  app.tasks.submit([&app, command, payload = std::string(args_json), reply = std::move(reply)] {
    CommandArgs args(command->name, payload);
    reply(run_guarded(*command, app, args));
  });
  return true;
}

}  // namespace velmora::app
