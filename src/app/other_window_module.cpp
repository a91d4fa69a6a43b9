// A window module of another build, for the tests of the program's loader: its entry takes other
// arguments, so that calling it as this build's entry would crash. Built twice: saying another
// interface, and saying none (as modules did before they said one).

#include <cstdio>

#ifdef VELMORA_OTHER_INTERFACE
extern "C" __attribute__((visibility("default"))) const char velmora_window_interface[] =
    VELMORA_OTHER_INTERFACE;
#endif

extern "C" __attribute__((visibility("default"))) int velmora_window_main(const char* const* names,
                                                                          int count) {
  for (int i = 0; i < count; ++i) std::puts(names[i]);
  return 42;
}
