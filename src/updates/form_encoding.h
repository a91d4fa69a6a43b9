#pragma once
// The application/x-www-form-urlencoded serialiser: what a query pair looks like on the wire.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::updates {

// ASCII letters, digits, "*", "-", "." and "_" stay; a space becomes "+"; every other byte of the
// UTF-8 text becomes "%" and two upper-case hexadecimal digits.
std::string form_urlencode(std::string_view text);

// "k1=v1&k2=v2" with both sides encoded as above.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace velmora::updates
