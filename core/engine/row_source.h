#pragma once
// RowSource: the rows of an image handed out once, top to bottom, to a consumer that never holds
// the whole image.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace velmora::engine {

// Writes the next `count` rows to `dst` as packed samples, or fails with the error text.
using RowSource = std::function<std::expected<void, std::string>(std::uint8_t* dst, std::uint32_t count)>;

}  // namespace velmora::engine
