// velmora-commands: the command layer without a window, for end-to-end tests. It sets up what
// window mode's set-up does (data folder from the environment, database with recovery,
// preferences, watch session), then reads one call per line from standard input,
//   {"id": N, "cmd": NAME, "args": {...}}
// runs it through dispatch_command and writes one line per answer and per event:
//   {"id": N, "ok": value} or {"id": N, "error": text}
//   {"event": NAME, "payload": value}
// Notifications and opened paths or links become the events "desktop-notification" and
// "desktop-open". The end of its input is its quit, as closing the window is the window's, and so
// is SIGTERM, SIGHUP or SIGINT: a running job is cancelled and its end recorded, pending answers
// are written, then it exits 0 (a second signal ends it at once). Started with "--velmora-worker"
// it is a worker, so that its jobs run without the program.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "core/json/parse.h"
#include "core/json/writer.h"
#include "core/platform/process.h"
#include "core/platform/quit_signals.h"
#include "src/app/app.h"
#include "src/app/dispatcher.h"
#include "src/app/log_facility.h"
#include "src/app/program.h"
#include "src/app/setup.h"
#include "src/updates/installer.h"
#include "src/updates/package_file.h"

namespace {

using namespace velmora;

class LineOutput {
 public:
  void write(const std::string& line) {
    std::lock_guard guard(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

std::string event_line(std::string_view name, std::string_view payload_json) {
  std::string line;
  json::JsonWriter w(line);
  w.raw('{');
  w.key("event", true);
  w.string(name);
  w.key("payload", false);
  w.raw(payload_json.empty() ? std::string_view("null") : payload_json);
  w.raw('}');
  return line;
}

std::string answer_line(const std::string& id_json, const std::expected<std::string, std::string>& answer) {
  std::string line;
  json::JsonWriter w(line);
  w.raw('{');
  w.key("id", true);
  w.raw(id_json);
  if (answer) {
    w.key("ok", false);
    w.raw(*answer);
  } else {
    w.key("error", false);
    w.string(answer.error());
  }
  w.raw('}');
  return line;
}

Desktop recording_desktop(const std::shared_ptr<LineOutput>& out) {
  Desktop d;
  d.notify = [out](DesktopNotification n) {
    json::Object payload;
    payload.insert("title", n.title);
    payload.insert("body", n.body);
    payload.insert("sound", n.sound ? json::Value(*n.sound) : json::Value());
    out->write(event_line("desktop-notification", json::to_text(json::Value(std::move(payload)))));
  };
  d.notification_permission = [] { return std::string("Granted"); };
  auto opened = [out](std::string_view target) -> std::expected<void, std::string> {
    out->write(event_line("desktop-open", json::to_text(json::Value(target))));
    return {};
  };
  d.open_path = opened;
  d.open_url = opened;
  return d;
}

// With VELMORA_COMMANDS_FAKE_UPDATE set, an update as if downloaded and verified, whose installer
// only writes the event "installer-started" and returns (then "restart"): what installing does
// around the installer can be seen without one.
void offer_fake_update(app::App& a, const std::shared_ptr<LineOutput>& out) {
  const char* fake = std::getenv("VELMORA_COMMANDS_FAKE_UPDATE");
  if (fake == nullptr || *fake == '\0') return;
  updates::UpdateRelease release;
  release.version = "9.9.9";
  release.runningVersion = std::string(updates::kRunningVersion);
  a.updates.release = std::move(release);
  auto base = updates::update_folder_base();
  if (!base) return;
  auto package = updates::PackageFile::create(*base);
  if (!package || !package->append(std::string_view("\0", 1)) || !package->finish()) return;
  a.updates.package = std::move(*package);
  a.update_context.install = app::installer_ending_jobs(
      a, [out](updates::PackageFile, const updates::UpdateRelease&) -> std::expected<void, std::string> {
        out->write(event_line("installer-started", "null"));
        return {};
      });
  a.update_context.restart = [out] { out->write(event_line("restart", "null")); };
}

// The quit, from the end of the input or from a signal, whichever comes first.
[[noreturn]] void quit(app::App& a) {
  static std::mutex once;
  once.lock();  // never unlocked: a second caller waits for the end
  app::finish_before_exit(a);
  a.tasks.wait_idle();
  a.previews.wait_idle();
  std::fflush(stdout);
  std::_Exit(0);
}

int run_commands(int, char**) {
  platform::ignore_write_signals();
  auto out = std::make_shared<LineOutput>();
  std::unique_ptr<app::App> application = app::make_app();
  app::App& a = *application;
  // Standard output carries the answers; log records go to the log file alone.
  app::install_log_facility(a.folders.logs.value_or(""), false);
  a.desktop = recording_desktop(out);
  a.events = [out](std::string_view name, std::string_view payload) {
    out->write(event_line(name, payload));
  };
  if (auto ready = app::setup_app(a); !ready) {
    std::fprintf(stderr, "velmora-commands: %s\n", ready.error().c_str());
    return 1;
  }
  offer_fake_update(a, out);
  if (auto watched = platform::watch_quit_signals([&a](int) { quit(a); }); !watched) {
    std::fprintf(stderr, "velmora-commands: %s\n", watched.error().c_str());
    return 1;
  }
  app::start_automation(a);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto call = json::parse_value(line);
    std::string id = "null";
    if (!call || !call->is_object()) {
      out->write(answer_line(
          id, std::unexpected("Unreadable call: " + (call ? std::string("not an object") : call.error()))));
      continue;
    }
    if (const json::Value* v = call->find("id")) id = json::to_text(*v);
    const json::Value* cmd = call->find("cmd");
    if (cmd == nullptr || !cmd->is_string()) {
      out->write(answer_line(id, std::unexpected(std::string("Unreadable call: no cmd"))));
      continue;
    }
    const json::Value* args = call->find("args");
    std::string args_json = args != nullptr ? json::to_text(*args) : "{}";
    std::string name = cmd->as_string();
    bool handled = app::dispatch_command(
        a, name, args_json,
        [out, id](std::expected<std::string, std::string> answer) { out->write(answer_line(id, answer)); });
    if (!handled) out->write(answer_line(id, std::unexpected(app::command_not_found(name))));
  }
  quit(a);
}

}  // namespace

int main(int argc, char** argv) {
  return velmora::app::run_program(argc, argv, run_commands);
}
