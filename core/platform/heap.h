#pragma once
// The C library's heap: how many arenas its threads spread over, and giving freed memory back.

namespace velmora::platform {

// Holds the heap to at most `arenas` arenas: a process whose many threads each peaked in an arena
// of its own keeps every peak. Called before the process starts threads.
void cap_heap_arenas(int arenas);

// Returns the heap's free memory to the system (after a burst of work).
void return_free_heap();

}  // namespace velmora::platform
