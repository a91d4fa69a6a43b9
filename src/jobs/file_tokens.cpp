/*
 * Each token gets its own left-to-right pass that builds a new string and never searches the text
 * it has just inserted.
 */
#include "src/jobs/file_tokens.h"

namespace velmora::jobs {
namespace {

std::string replace_all(std::string_view text, std::string_view token, std::string_view value) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    std::size_t at = text.find(token);
    if (at == std::string_view::npos) break;
    out.append(text.substr(0, at)).append(value);
    text.remove_prefix(at + token.size());
  }
  out.append(text);
  return out;
}

}  // namespace

std::string expand_file_tokens(std::string_view name_template, std::uint64_t counter, std::string_view date) {
  // The counter goes first: its digits cannot form a "{date}", whereas a date text could carry a
  // "{counter}".
  std::string with_counter = replace_all(name_template, "{counter}", std::to_string(counter));
  return replace_all(with_counter, "{date}", date);
}

}  // namespace velmora::jobs
