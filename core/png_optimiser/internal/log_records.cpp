/*
 * Text helpers for log messages: column padding and numbers with two decimals.
 */
#include "core/png_optimiser/internal/log_records.h"

#include <cstdio>

namespace velmora::png {

std::string pad_right(std::string_view text, std::size_t width) {
  std::size_t chars = 0;
  // UTF-8 continuation bytes (10xxxxxx) are skipped, so a two-byte letter counts once.
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::string two_decimals(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

}  // namespace velmora::png
