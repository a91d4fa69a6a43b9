#pragma once
// The single failure of one JSON reading call: a message and the line and column it refers to.

#include <cstddef>
#include <string>

namespace velmora::json {

struct JsonReadError {
  std::string message;
  // Both 0 while the error has no position; a positioned error has line 1 or more.
  std::size_t line = 0;
  std::size_t column = 0;

  // The message alone without a position, else the message and " at line L column C".
  std::string text() const;
};

}  // namespace velmora::json
