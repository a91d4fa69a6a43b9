// Gateway answers of any shape: reading never crashes, and a page that reads writes a text that
// reads back to the same page.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/updates/notifications.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::updates;
  auto page = read_notifications(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!page) return 0;
  (void)validate_notifications(*page);
  const std::string written = write_notifications(*page);
  auto again = read_notifications(written);
  if (!again || write_notifications(*again) != written) __builtin_trap();
  return 0;
}
