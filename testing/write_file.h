#pragma once
// Writing a test's fixture file: a failure fails the test, naming the path and the system's reason.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmora::testing {

// Creates or replaces `path` with `bytes`.
void write_file(const std::string& path, std::string_view bytes);
void write_file(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace velmora::testing
