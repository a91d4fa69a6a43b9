#pragma once
// The history's summary blocks sealed in the background of an application that serves the
// page, on a connection of its own: write transactions of about 40 ms, each followed by a pause
// of about a third of that, so that other processes get the write lock between them; when none
// is left it sleeps until a job ends or a change is noted.

#include <memory>

#include "src/storage/storage.h"

namespace velmora::app {

// Starts the thread; it runs until the process ends.
void start_history_upkeep(std::shared_ptr<storage::Storage> storage);

}  // namespace velmora::app
