// The bytes this process holds from malloc, counted by malloc and free themselves (they are replaced
// in the program that links this), and the most it held since a mark.

#pragma once

#include <cstddef>

namespace velmora::bench {

// Starts a new peak at what is held now.
void mark_heap_peak();

// The most bytes held at once since the last mark, above what was held at the mark.
std::size_t heap_peak_since_mark();

}  // namespace velmora::bench
