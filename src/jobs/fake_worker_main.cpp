// velmora-fake-worker: a misbehaving worker for the supervision tests, chosen by the variable
// VELMORA_FAKE_WORKER:
//   "crash"     reads the request, reports the first file's start and end, then is killed;
//   "no-report" reads the request and exits 0 without a line;
//   "bad-line"  writes a line that is not JSON, then waits for the end of its input;
//   "refuse"    writes a finished event with an error and exits 1;
//   "deaf"      reports the first file's start, then neither stops nor ends until it is killed;
//   "stream"    reports every file's start, each but the first before the end of the one before,
//               as fast as its output is read, then finishes.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "core/model/request.h"

int main() {
  const char* mode_text = std::getenv("VELMORA_FAKE_WORKER");
  const std::string mode = mode_text != nullptr ? mode_text : "";
  std::string line;
  if (!std::getline(std::cin, line)) return 3;
  auto say = [](const std::string& text) { std::cout << text << '\n' << std::flush; };
  if (mode == "crash") {
    auto request = velmora::read_worker_request(line);
    if (!request || request->paths.empty()) return 4;
    const std::string& path = request->paths.front();
    say(R"({"type":"result","entry":{"path":")" + path +
        R"(","output":null,"size":0,"error":null,"outputs":[]}})");
    say(R"({"type":"result","entry":{"path":")" + path +
        R"(","output":"/out/a.out","size":3,"error":null,"outputs":["/out/a.out"]}})");
    ::raise(SIGKILL);
  }
  if (mode == "stream") {
    auto request = velmora::read_worker_request(line);
    if (!request) return 4;
    const auto& paths = request->paths;
    auto start = [&](std::size_t i) {
      say(R"({"type":"result","entry":{"path":")" + paths[i] +
          R"(","output":null,"size":0,"error":null,"outputs":[]}})");
    };
    auto done = [&](std::size_t i) {
      const std::string out = "/out/" + std::to_string(i) + ".out";
      say(R"({"type":"result","entry":{"path":")" + paths[i] + R"(","output":")" + out +
          R"(","size":3,"error":null,"outputs":[")" + out + R"("]}})");
    };
    for (std::size_t i = 0; i < paths.size(); ++i) {
      start(i);
      if (i > 0) done(i - 1);
    }
    if (!paths.empty()) done(paths.size() - 1);
    say(R"({"type":"finished","error":null,"cancelled":false})");
    return 0;
  }
  if (mode == "no-report") return 0;
  if (mode == "bad-line") {
    say("this is not JSON");
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }
  if (mode == "deaf") {
    ::signal(SIGTERM, SIG_IGN);
    auto request = velmora::read_worker_request(line);
    if (!request || request->paths.empty()) return 4;
    say(R"({"type":"result","entry":{"path":")" + request->paths.front() +
        R"(","output":null,"size":0,"error":null,"outputs":[]}})");
    for (;;) ::pause();
  }
  if (mode == "refuse") {
    say(R"({"type":"finished","error":"Cannot set worker priority","cancelled":false})");
    return 1;
  }
  return 5;
}
