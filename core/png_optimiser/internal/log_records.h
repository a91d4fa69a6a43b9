#pragma once
// Writes the optimiser's log records, formatting each only when its level is enabled.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/log/log.h"

namespace velmora::png {

inline constexpr std::string_view kLogMain = "zinnow";
inline constexpr std::string_view kLogHeaders = "zinnow::headers";
inline constexpr std::string_view kLogEvaluate = "zinnow::evaluate";
inline constexpr std::string_view kLogOptions = "zinnow::options";
inline constexpr std::string_view kLogPng = "zinnow::png";

// `make` returns the message text; it runs only when the record would be written.
template <class MakeMessage>
void log_lazy(log::Level level, std::string_view target, MakeMessage&& make) {
  if (log::enabled(level)) log::write(level, target, std::forward<MakeMessage>(make)());
}

inline void log_text(log::Level level, std::string_view target, std::string_view text) {
  log::write(level, target, text);
}

// `text` padded with blanks on the right to `width` characters (counted as code points).
std::string pad_right(std::string_view text, std::size_t width);
// `value` with exactly two decimals.
std::string two_decimals(double value);

}  // namespace velmora::png
