/*
 * Loads a small real module to check when LoadableModule unmaps it, then compares the loader's
 * error texts word for word. The first test needs a process in which the module is not yet loaded,
 * and it ends with the module kept loaded for good.
 */
#include "core/platform/loadable_module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "testing/temp_folder.h"

namespace velmora::platform {
namespace {

// Whether the loader still has the module mapped, asked without loading it.
bool is_loaded(const char* path) {
  void* handle = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  // A successful RTLD_NOLOAD open adds a reference, which must be dropped or the probe itself
  // would keep the module loaded.
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

TEST(LoadableModule, SymbolsWorkAndDroppingUnloadsUnlessKept) {
  ASSERT_FALSE(is_loaded(VELMORA_TEST_MODULE));
  {
    auto module = LoadableModule::open(VELMORA_TEST_MODULE);
    ASSERT_TRUE(module) << module.error();
    auto answer = module->symbol("velmora_test_module_answer");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(reinterpret_cast<int (*)()>(*answer)(), 42);
    // The move empties the source's handle, so only `moved` closes the module when the block ends.
    LoadableModule moved = std::move(*module);
    EXPECT_TRUE(is_loaded(VELMORA_TEST_MODULE));
  }
  EXPECT_FALSE(is_loaded(VELMORA_TEST_MODULE));

  {
    auto module = LoadableModule::open(VELMORA_TEST_MODULE);
    ASSERT_TRUE(module) << module.error();
    module->keep_loaded();
  }
  EXPECT_TRUE(is_loaded(VELMORA_TEST_MODULE));
}

TEST(LoadableModule, FailuresGiveTheLoadersText) {
  testing::TempFolder dir;
  const std::string missing = dir.path("missing.so");
  // 256 bytes are enough to fill an ELF header, so the loader rejects the content rather than the
  // file's length.
  const std::string text = dir.write("text.so", std::string(256, 'x'));

  auto not_there = LoadableModule::open(missing);
  ASSERT_FALSE(not_there);
  EXPECT_EQ(not_there.error(), missing + ": cannot open shared object file: No such file or directory");

  auto not_a_module = LoadableModule::open(text);
  ASSERT_FALSE(not_a_module);
  EXPECT_EQ(not_a_module.error(), text + ": invalid ELF header");

  auto module = LoadableModule::open(VELMORA_TEST_MODULE);
  ASSERT_TRUE(module) << module.error();
  auto none = module->symbol("velmora_no_such_symbol");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), std::string(VELMORA_TEST_MODULE) + ": undefined symbol: velmora_no_such_symbol");
}

}  // namespace
}  // namespace velmora::platform
