#include "core/platform/loadable_module.h"

#include <dlfcn.h>

namespace velmora::platform {

namespace {

// The loader's last error on this thread; dlerror() also clears it.
std::string loader_error() {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string(kUnknownLoaderError);
}

}  // namespace

LoadableModule& LoadableModule::operator=(LoadableModule&& other) noexcept {
  if (this != &other) {
    unload();
    handle_ = std::exchange(other.handle_, nullptr);
    kept_ = other.kept_;
  }
  return *this;
}

LoadableModule::~LoadableModule() {
  unload();
}

void LoadableModule::unload() {
  if (handle_ != nullptr && !kept_) ::dlclose(handle_);
  handle_ = nullptr;
}

std::expected<LoadableModule, std::string> LoadableModule::open(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(loader_error());
  return LoadableModule(handle);
}

std::expected<void*, std::string> LoadableModule::symbol(const char* name) const {
  ::dlerror();  // a stale error must not be taken for this lookup's
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) return std::unexpected(loader_error());
  return address;
}

}  // namespace velmora::platform
