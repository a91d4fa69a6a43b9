#include "src/app/window_module.h"

#include <filesystem>

#include "core/base/status_macros.h"
#include "core/platform/loadable_module.h"
#include "core/platform/process.h"

namespace velmora::app {

std::expected<WindowEntry, std::string> load_window_module() {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink(platform::kRunningExecutable, error);
  if (error) return std::unexpected(error.message());
  std::filesystem::path folder = exe.parent_path();
  std::filesystem::path beside = folder / kWindowModuleFile;
  std::filesystem::path installed = folder.parent_path() / "lib" / "velmora" / kWindowModuleFile;
  // Without either file the loader's "cannot open" names the path beside the executable.
  std::error_code ignored;
  const std::filesystem::path& path =
      !std::filesystem::exists(beside, ignored) && std::filesystem::exists(installed, ignored) ? installed
                                                                                               : beside;
  VELMORA_TRY(auto module, platform::LoadableModule::open(path));
  VELMORA_TRY(void* entry, module.symbol(kWindowEntrySymbol));
  // The module stays loaded for the rest of the process: window mode ends with the process.
  module.keep_loaded();
  return reinterpret_cast<WindowEntry>(entry);
}

}  // namespace velmora::app
