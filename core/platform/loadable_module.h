#pragma once
// LoadableModule: a shared library loaded into the running process, and the symbols it exports.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "core/platform/messages.h"

namespace velmora::platform {

// Unloaded when dropped, unless kept for the rest of the process.
class LoadableModule {
 public:
  LoadableModule(LoadableModule&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)), kept_(other.kept_) {}
  LoadableModule& operator=(LoadableModule&& other) noexcept;
  LoadableModule(const LoadableModule&) = delete;
  LoadableModule& operator=(const LoadableModule&) = delete;
  ~LoadableModule();

  // Loads `path` with every symbol bound now and none of them visible to other modules; the
  // loader's text on failure.
  static std::expected<LoadableModule, std::string> open(const std::string& path);

  // The address of `name`, or the loader's text.
  std::expected<void*, std::string> symbol(const char* name) const;

  // Leaves the module loaded until the process ends, also after this object is dropped.
  void keep_loaded() { kept_ = true; }

 private:
  explicit LoadableModule(void* handle) : handle_(handle) {}
  void unload();

  void* handle_ = nullptr;
  bool kept_ = false;
};

}  // namespace velmora::platform
