#include "src/jobs/file_tokens.h"

#include <chrono>
#include <cstdio>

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
  std::string with_counter = replace_all(name_template, "{counter}", std::to_string(counter));
  return replace_all(with_counter, "{date}", date);
}

std::string utc_date_text(std::int64_t unix_seconds) {
  if (unix_seconds < 0) unix_seconds = 0;
  std::chrono::sys_days day{std::chrono::days{unix_seconds / 86400}};
  std::chrono::year_month_day ymd{day};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return text;
}

std::string today_date() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return utc_date_text(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace velmora::jobs
