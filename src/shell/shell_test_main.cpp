// velmora-shell-test: the window with a stand-in command layer, for the window's end-to-end test.
//
// Commands: "calls" lists the names of the commands received so far; "echo" answers its argument object;
// "fail" rejects with a fixed text; "later" answers
// {"late":true} from another thread; "emit" sends the event "shell-test" with its argument
// object as payload; "emit_many" sends 2000 of them from one thread; "notify" shows a job-end notification
// with sound; "load_value" and "save_value" answer null. Environment:
//   VELMORA_SHELL_TEST_MINIMIZE=1      a close request hides the window (minimizeToTray true)
//   VELMORA_SHELL_TEST_RESTORE=0       restoreWindow false
//   VELMORA_SHELL_TEST_SETUP_ERROR=x   set-up fails with the text x
//   VELMORA_SHELL_TEST_RESTART_MARKER=f  restart once after start-up, creating the file f

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log.h"
#include "src/shell/window_app.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  velmora::log::set_sink([](velmora::log::Level level, std::string_view target, std::string_view message) {
    std::fprintf(stderr, "[%.*s][%.*s] %.*s\n", static_cast<int>(target.size()), target.data(),
                 static_cast<int>(velmora::log::level_name(level).size()),
                 velmora::log::level_name(level).data(), static_cast<int>(message.size()), message.data());
  });
  velmora::log::set_max_level(velmora::log::Level::Debug);

  auto events = std::make_shared<velmora::EventSink>();
  auto calls = std::make_shared<std::vector<std::string>>();  // main thread only
  auto desktop = std::make_shared<velmora::Desktop>();
  velmora::shell::WindowHooks hooks;
  hooks.commands = [events, calls, desktop](std::string_view name, std::string_view args,
                                            velmora::shell::CommandReply reply) {
    if (name == "calls") {
      std::string list = "[";
      for (const auto& c : *calls) list += (list.size() > 1 ? ",\"" : "\"") + c + "\"";
      reply(list + "]");
      return true;
    }
    calls->emplace_back(name);
    if (name == "echo") {
      reply(std::string(args));
    } else if (name == "fail") {
      reply(std::unexpected(std::string("Zadanie już działa")));
    } else if (name == "later") {
      std::thread([reply] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        reply(std::string("{\"late\":true}"));
      }).detach();
    } else if (name == "emit") {
      std::string payload(args);
      std::thread([events, payload] { (*events)("shell-test", payload); }).detach();
      reply(std::string("null"));
    } else if (name == "emit_many") {
      // A burst of 2000 events from one thread of the back end.
      std::thread([events] {
        for (int i = 0; i < 2000; ++i) (*events)("shell-test", "{\"i\":" + std::to_string(i) + "}");
      }).detach();
      reply(std::string("null"));
    } else if (name == "notify") {
      desktop->notify({"Velmora", "Image processing finished.", "message-new-instant"});
      reply(std::string("null"));
    } else if (name == "load_value" || name == "save_value") {
      reply(std::string("null"));
    } else {
      return false;
    }
    return true;
  };
  hooks.setup = [events, desktop](const velmora::shell::SetupContext& context)
      -> std::expected<velmora::shell::SetupResult, std::string> {
    if (std::string error = env("VELMORA_SHELL_TEST_SETUP_ERROR"); !error.empty())
      return std::unexpected(error);
    *events = context.events;
    *desktop = context.desktop;
    std::string base = env("APPDATA");
    if (base.empty()) base = env("XDG_DATA_HOME");
    if (base.empty()) return std::unexpected(std::string("APPDATA unavailable"));
    std::string dir = base + "/" + context.config.identifier;
    ::mkdir(dir.c_str(), 0700);
    return velmora::shell::SetupResult{env("VELMORA_SHELL_TEST_RESTORE") != "0", dir};
  };
  hooks.started = [desktop] {
    std::fprintf(stderr, "velmora-shell-test: started\n");
    // Restart once: the marker file tells the restarted process not to do it again.
    if (std::string marker = env("VELMORA_SHELL_TEST_RESTART_MARKER");
        !marker.empty() && ::access(marker.c_str(), F_OK) != 0) {
      if (FILE* f = std::fopen(marker.c_str(), "w")) std::fclose(f);
      desktop->restart();
    }
  };
  hooks.minimize_to_tray = [] { return env("VELMORA_SHELL_TEST_MINIMIZE") == "1"; };
  return velmora::shell::run_window_app(argc, argv, std::move(hooks));
}
