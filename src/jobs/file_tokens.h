#pragma once
// The worker's own file-name tokens: "{counter}" and "{date}", replaced before the engine sees
// the template (the engine expands its other tokens itself).

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::jobs {

// Every "{counter}" becomes `counter` in decimal, then every "{date}" becomes `date`; left to
// right, without overlaps; other text stays.
std::string expand_file_tokens(std::string_view name_template, std::uint64_t counter, std::string_view date);

}  // namespace velmora::jobs
