// The hand-over message of a second launch: any bytes are read or refused without harm, and what
// is read writes back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/platform/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto handover = velmora::single_instance::decode(bytes);
  if (handover && velmora::single_instance::encode(*handover) != bytes) std::abort();
  return 0;
}
