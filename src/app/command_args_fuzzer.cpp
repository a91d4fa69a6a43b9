// Fuzzes the decoding of a command's argument payload and the log tail's text repair: no input
// may crash them, a refusal always names its key and command, and repaired text is valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/app/command_args.h"
#include "src/app/logs_folders.h"

namespace {

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

template <class T>
void check_refusal(const std::expected<T, std::string>& r, std::string_view key) {
  if (r) return;
  std::string prefix = "invalid args `" + std::string(key) + "` for command `fuzz`: ";
  if (!r.error().starts_with(prefix)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!valid_utf8(velmora::app::utf8_lossy(bytes))) std::abort();

  velmora::app::CommandArgs args("fuzz", bytes);
  check_refusal(args.text("a"), "a");
  check_refusal(args.optional_text("a"), "a");
  check_refusal(args.text_list("a"), "a");
  check_refusal(args.integer("a"), "a");
  check_refusal(args.optional_integer("a"), "a");
  check_refusal(args.u32("a"), "a");
  check_refusal(args.boolean("a"), "a");
  check_refusal(args.any("a"), "a");
  check_refusal(args.pipeline(), "pipeline");
  return 0;
}
