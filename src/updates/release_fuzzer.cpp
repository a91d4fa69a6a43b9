// Release descriptions and signature files of any shape: reading and verifying never crash, and
// nothing but a release with an https package address is accepted.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "src/updates/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::updates;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static const Updater updater = [] {
    Updater u;
    u.running_version = "0.1.2";
    return u;
  }();
  auto release = read_release(input, updater);
  if (release && *release && !check_download_url((*release)->downloadUrl)) __builtin_trap();
  (void)verify_minisign(std::span<const uint8_t>(data, size), input, updater.request.key);
  return 0;
}
