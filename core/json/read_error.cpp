/*
 * Renders a reading error as its message, followed by line and column once line is not 0.
 */
#include "core/json/read_error.h"

#include "core/json/number_text.h"

namespace velmora::json {

std::string JsonReadError::text() const {
  if (line == 0) return message;
  std::string s = message;
  s.append(" at line ");
  append_u64(s, line);
  s.append(" column ");
  append_u64(s, column);
  return s;
}

}  // namespace velmora::json
