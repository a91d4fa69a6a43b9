// The program entry: the command-line mode, a worker, or the window application. The window lives
// in a module loaded only here, so the other modes start without the desktop stack.

#include <cstdio>

#include "src/app/program.h"

#ifdef VELMORA_WINDOW_MODULE
#include "src/app/window_module.h"
#endif

namespace {

int run_window(int argc, char** argv) {
#ifdef VELMORA_WINDOW_MODULE
  auto entry = velmora::app::load_window_module();
  if (!entry) {
    std::fprintf(stderr, "Nie można uruchomić Velmora: %s\n", entry.error().c_str());
    return 101;
  }
  return (*entry)(argc, argv);
#else
  (void)argc;
  (void)argv;
  std::fputs("velmora: this build has no window mode; use --cli\n", stderr);
  return 1;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  return velmora::app::run_program(argc, argv, run_window);
}
