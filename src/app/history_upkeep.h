#pragma once
// The history's summary blocks sealed in the background of an application that serves the
// page: one block at a time, each followed by a pause as long as it took, so that other
// processes get the write lock between them; when none is left it looks again now and then.

#include <memory>

#include "src/storage/storage.h"

namespace velmora::app {

// Starts the thread; it runs until the process ends.
void start_history_upkeep(std::shared_ptr<storage::Storage> storage);

}  // namespace velmora::app
