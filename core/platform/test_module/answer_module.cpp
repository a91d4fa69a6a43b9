// A module for the loader's tests: one exported function, loaded and unloaded by path.

extern "C" int velmora_test_module_answer() {
  return 42;
}
