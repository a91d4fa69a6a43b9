#pragma once
// Set-up of an application that serves the page's commands: the data folder, the history
// database with recovery, the log level from the preferences and the update context; then the
// background work (watch folders, the start-up update task); last what the end waits for.

#include <expected>
#include <functional>
#include <string>

#include "src/app/app.h"
#include "src/storage/history_damage.h"

namespace velmora::app {

// The data folder is created, "vantaloop.sqlite3" looked at and opened with recovery and
// managed; an error text of the failing step otherwise (nothing of the later steps is done). A
// history with trouble (history_damage.h) is named in the text with its reason.
std::expected<void, std::string> setup_app(App& app);

// Asked when the history cannot be opened, with its path and what is wrong, before anything is
// written to it. For a damaged history: true moves it aside for a new one, false ends the start;
// for any other trouble the start ends whatever the answer (the question only tells it).
using HistoryQuestion = std::function<bool(const std::string& path, const storage::HistoryLook& trouble)>;

// setup_app; when the history has trouble, `ask` is told: a damaged history is moved aside (kept,
// renamed with its side files) and set-up goes on with a new one, or the start ends. Either error
// text names the file.
std::expected<void, std::string> setup_app_asking(App& app, const HistoryQuestion& ask);

// The background work: the watch folders' automation and the upkeep of the history's summaries.
void start_automation(App& app);

// The start-up update task on the task pool, not awaited.
void spawn_startup_update_check(App& app);

// minimizeToTray is exactly true in the stored preferences.
bool minimize_to_tray(App& app);

// restoreWindow is not exactly false in the stored preferences.
bool restore_window(App& app);

// Right before the process ends or restarts, whatever ends it (the window closed, the tray's
// quit, a quit signal, the end of the driver's input): no job starts any more, the running one
// is cancelled as "cancel" cancels it, its worker is given a moment to end (then stopped at once,
// then killed), and its end is recorded (its history row, an automatic job's seen markers of the
// files it finished) before this returns; no later end is recorded. From any thread; a second
// call finds nothing to wait for.
void finish_before_exit(App& app);

// `install` behind the end of the jobs, as finish_before_exit ends them, since a started
// installer ends the process: the watch folders stop, the running job is cancelled and its end
// recorded, then the installer starts. When it fails, jobs may start again and the watch folders
// go on as they were. setup_app puts it around the system installer.
updates::Installer installer_ending_jobs(App& app, updates::Installer install);

// The stored preference appearance ("light", "dark" or "system"), or "" when it is not one of them.
std::string appearance_preference(App& app);

}  // namespace velmora::app
