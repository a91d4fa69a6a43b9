// Release descriptions, signature files and addresses of any shape: reading and verifying never
// crash, nothing but a release with an https package address is accepted, and an https address
// parses again to the same text.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "src/updates/updater.h"
#include "src/updates/url.h"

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
  if (auto url = parse_url(input); url && url->scheme == "https") {
    const std::string text = serialize_url(*url);
    auto again = parse_url(text);
    if (!again || serialize_url(*again) != text) __builtin_trap();
  }
  (void)verify_minisign(std::span<const uint8_t>(data, size), input, updater.request.key);
  return 0;
}
