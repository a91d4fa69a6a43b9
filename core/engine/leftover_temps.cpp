/*
 * Recognises temporary outputs by name alone and deletes those whose process is gone. Names are
 * taken apart from the end, attempt number first, then process id, then the mark, so dashes and
 * digits in the leading part do no harm.
 */
#include "core/engine/leftover_temps.h"

#include <charconv>

#include "core/platform/file_names.h"
#include "core/platform/folder_listing.h"
#include "core/platform/os_error.h"
#include "core/platform/process_exists.h"

namespace velmora::engine {
namespace {

constexpr std::string_view kMark = "-velmora-";
constexpr std::string_view kEnding = ".tmp";

// The decimal number that ends `text` after its last "-", which is cut off with it.
std::optional<unsigned long long> take_last_number(std::string_view& text) {
  const auto dash = text.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view digits = text.substr(dash + 1);
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A partly read number such as "12x" or one that overflows is refused, and `text` then stays
  // uncut.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  text = text.substr(0, dash);
  return value;
}

}  // namespace

std::optional<platform::ProcessId> temp_file_process(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(kEnding)) return std::nullopt;
  // For the bare name ".tmp" the length wraps round and substr clamps it; the remaining "tmp" has
  // no dash and is refused below.
  std::string_view rest = name.substr(1, name.size() - 1 - kEnding.size());
  if (!take_last_number(rest)) return std::nullopt;  // the attempt
  const auto pid = take_last_number(rest);
  // The dash before the number is kMark's last character.
  if (!pid || *pid == 0 || *pid > 0x7fffffffULL) return std::nullopt;
  // "a-velmora-12-3" is now "a-velmora"; growing the view by one takes back the dash just cut,
  // which still lies inside `name`.
  rest = std::string_view(rest.data(), rest.size() + 1);
  if (rest.size() <= kMark.size() || !rest.ends_with(kMark)) return std::nullopt;
  return static_cast<platform::ProcessId>(*pid);
}

std::expected<void, std::string> remove_leftover_temps(const std::string& folder) {
  std::optional<std::string> first_error;
  auto listed = platform::visit_folder(folder, [&](const platform::FolderEntry& entry) {
    const auto pid = temp_file_process(entry.name);
    if (!pid || !entry.status_read || !entry.is_regular || platform::process_exists(*pid)) return true;
    if (auto removed = platform::remove_file(entry.path); !removed && !first_error) {
      first_error = entry.path + ": " + platform::os_error_text(removed.error());
    }
    return true;
  });
  // A listing error takes precedence, and a removal error noted before it is dropped.
  if (!listed) return listed;
  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

}  // namespace velmora::engine
