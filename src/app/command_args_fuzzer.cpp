// Fuzzes the decoding of a command's argument payload and the log tail's text repair: no input
// may crash them, a refusal always names its key and command, and repaired text is valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json/utf8.h"
#include "src/app/command_args.h"
#include "src/app/logs_folders.h"

namespace {

template <class T>
void check_refusal(const std::expected<T, std::string>& r, std::string_view key) {
  if (r) return;
  std::string prefix = "invalid args `" + std::string(key) + "` for command `fuzz`: ";
  if (!r.error().starts_with(prefix)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!velmora::json::is_valid_utf8(velmora::app::utf8_lossy(bytes))) std::abort();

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
