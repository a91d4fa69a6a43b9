#include "src/app/window_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>

#include "core/platform/process.h"
#include "src/app/messages.h"

namespace velmora::app {

namespace {

std::string loader_error() {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string(kUnknownLoaderError);
}

}  // namespace

std::expected<WindowEntry, std::string> load_window_module() {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink(platform::kRunningExecutable, error);
  if (error) return std::unexpected(error.message());
  std::filesystem::path folder = exe.parent_path();
  std::filesystem::path beside = folder / kWindowModuleFile;
  std::filesystem::path installed = folder.parent_path() / "lib" / "velmora" / kWindowModuleFile;
  // Without either file the loader's "cannot open" names the path beside the executable.
  const std::filesystem::path& path =
      ::access(beside.c_str(), F_OK) != 0 && ::access(installed.c_str(), F_OK) == 0 ? installed : beside;
  // The module stays loaded for the rest of the process: window mode ends with the process.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return std::unexpected(loader_error());
  void* entry = ::dlsym(module, kWindowEntrySymbol);
  if (entry == nullptr) return std::unexpected(loader_error());
  return reinterpret_cast<WindowEntry>(entry);
}

}  // namespace velmora::app
