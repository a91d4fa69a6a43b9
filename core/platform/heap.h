#pragma once
// The C library's heap: how many arenas its threads spread over, and giving freed memory back.

#include <cstddef>

namespace velmora::platform {

// Holds the heap to at most `arenas` arenas: a process whose many threads each peaked in an arena
// of its own keeps every peak. Called before the process starts threads.
void cap_heap_arenas(int arenas);

// Gives every block of `bytes` or more its own mapping, returned to the system when freed: glibc
// otherwise raises that threshold to the largest block freed (up to 32 MiB), after which pixel
// buffers come from the arenas and stay there. Called before the process starts threads.
void map_large_blocks(std::size_t bytes);

// Returns the heap's free memory to the system (after a burst of work).
void return_free_heap();

}  // namespace velmora::platform
