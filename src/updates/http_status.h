#pragma once
// Standard reason phrases of HTTP status codes.

#include <string_view>

namespace velmora::updates {

// "Not Found" for 404; "<unknown status code>" for a code without a registered phrase.
std::string_view status_reason(long status);

}  // namespace velmora::updates
