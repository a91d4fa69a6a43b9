#pragma once
// Text that goes into JavaScript source: a string as a quoted literal that is valid JSON and JS.

#include <string>
#include <string_view>

namespace velmora::shell {

// `"…"` with quotes, backslashes, control characters and U+2028/U+2029 escaped.
std::string js_string_literal(std::string_view text);

}  // namespace velmora::shell
