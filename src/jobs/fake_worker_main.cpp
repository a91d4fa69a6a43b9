// velmora-fake-worker: a misbehaving worker for the supervision tests, chosen by the variable
// VELMORA_FAKE_WORKER:
//   "crash"     reads the request, reports the first file's start and end, then is killed;
//   "no-report" reads the request and exits 0 without a line;
//   "bad-line"  writes a line that is not JSON, then waits for the end of its input;
//   "refuse"    writes a finished event with an error and exits 1;
//   "deaf"      reports the first file's start, then neither stops nor ends until it is killed.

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
