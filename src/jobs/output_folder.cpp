/*
 * Decides where a job's outputs go, from the pipeline's own text, the preferences and the last
 * folder kept in storage. output_rule makes the choice without knowing the sources, and
 * output_folder_for applies it to one source folder. resolve_output_folder joins the two for a
 * list of paths, taking the folder of the first.
 */
#include "src/jobs/output_folder.h"

#include "core/base/status_macros.h"
#include "core/json/utf8.h"
#include "src/jobs/path_text.h"
#include "src/storage/settings.h"

namespace velmora::jobs {
namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

const json::Value* text_member(const json::Value& document, std::string_view key) {
  const json::Value* v = document.find(key);
  return v != nullptr && v->is_string() ? v : nullptr;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  for (;;) {
    std::uint32_t c;
    std::size_t n = json::decode_utf8(text, c);
    if (n == 0 || !is_white_space(c)) break;
    text.remove_prefix(n);
  }
  for (;;) {
    // Step back over one character: at most four bytes, the last lead byte starts it.
    std::size_t start = text.size();
    // Continuation bytes have the form 10xxxxxx, so the walk stops at the first byte that does
    // not. For "a" followed by U+3000 (E3 80 80) it steps back three bytes to E3, and the whole
    // character is removed.
    while (start > 0 && text.size() - start < 4) {
      --start;
      if ((static_cast<unsigned char>(text[start]) & 0xc0) != 0x80) break;
    }
    std::uint32_t c;
    std::string_view last = text.substr(start);
    if (last.empty() || json::decode_utf8(last, c) != last.size() || !is_white_space(c)) break;
    text.remove_suffix(last.size());
  }
  return text;
}

// An explicit output wins, then the mode. "custom" without a directory is an error, while "last"
// with no stored text falls through to the subfolder, as does an unknown or missing mode.
std::expected<OutputRule, std::string> output_rule(const std::string& output, const json::Value& preferences,
                                                   storage::Storage& storage) {
  if (!trim_white_space(output).empty()) return OutputRule{output, {}};
  const json::Value* sub = text_member(preferences, "outputSubfolder");
  OutputRule subfolder{std::nullopt, sub != nullptr ? sub->as_string() : "Velmora"};

  const json::Value* mode = text_member(preferences, "outputMode");
  if (mode != nullptr && mode->as_string() == "custom") {
    const json::Value* custom = text_member(preferences, "outputDirectory");
    if (custom == nullptr || custom->as_string().empty())
      return std::unexpected(std::string(kChooseOutputFolder));
    return OutputRule{custom->as_string(), {}};
  }
  if (mode != nullptr && mode->as_string() == "last") {
    VELMORA_TRY(auto last, storage::get_setting(storage, kLastOutputDirectoryKey));
    if (last && last->is_string()) return OutputRule{last->as_string(), {}};
  }
  return subfolder;
}

std::string output_folder_for(const OutputRule& rule, std::string_view source_folder) {
  return rule.folder ? *rule.folder : join_path(source_folder, rule.subfolder);
}

// Paths are checked before the preferences, so an empty list gives its own error whatever the
// mode. A bare relative name such as "photo.jpg" has an empty parent, and the default rule then
// yields the relative folder "Velmora".
std::expected<std::string, std::string> resolve_output_folder(const std::string& output,
                                                              const std::vector<std::string>& paths,
                                                              const json::Value& preferences,
                                                              storage::Storage& storage) {
  if (!trim_white_space(output).empty()) return output;
  if (paths.empty()) return std::unexpected(std::string(kAddImagesFirst));
  auto parent = parent_components(path_components(paths.front()));
  if (!parent) return std::unexpected(std::string(kNoSourceFolder));
  VELMORA_TRY(auto rule, output_rule(output, preferences, storage));
  return output_folder_for(rule, join_components(*parent));
}

}  // namespace velmora::jobs
