#include "src/app/window_module.h"

#include <cstring>
#include <filesystem>
#include <optional>

#include "core/base/status_macros.h"
#include "core/platform/loadable_module.h"
#include "core/platform/process.h"
#include "src/app/messages.h"

namespace velmora::app {

namespace {

// The module at `path` with its entry, once it has shown that it is of this build.
std::expected<WindowEntry, std::string> load_from(const std::string& path) {
  VELMORA_TRY(auto module, platform::LoadableModule::open(path));
  const std::string_view expected = window_interface();
  auto said = module.symbol(kWindowInterfaceSymbol);
  // The text and its NUL: a longer or shorter text differs within those bytes.
  if (!said || std::memcmp(*said, expected.data(), expected.size() + 1) != 0) {
    return std::unexpected(window_module_of_another_build(path, expected));
  }
  VELMORA_TRY(void* entry, module.symbol(kWindowEntrySymbol));
  // The module stays loaded for the rest of the process: window mode ends with the process.
  module.keep_loaded();
  return reinterpret_cast<WindowEntry>(entry);
}

}  // namespace

std::string_view window_interface() {
  return VELMORA_WINDOW_INTERFACE(VELMORA_VERSION);
}

std::expected<WindowEntry, std::string> load_window_module() {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink(platform::kRunningExecutable, error);
  if (error) return std::unexpected(error.message());
  const std::filesystem::path folder = exe.parent_path();
  const std::filesystem::path places[] = {folder / kWindowModuleFile,
                                          folder.parent_path() / "lib" / "velmora" / kWindowModuleFile};
  std::optional<std::string> first_error;
  for (const auto& place : places) {
    std::error_code ignored;
    if (!std::filesystem::exists(place, ignored)) continue;
    auto entry = load_from(place.string());
    if (entry) return entry;
    if (!first_error) first_error = std::move(entry.error());
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  // Nothing in either place: the loader's "cannot open" names the path beside the executable.
  return load_from(places[0].string());
}

}  // namespace velmora::app
