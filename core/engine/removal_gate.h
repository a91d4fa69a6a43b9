#pragma once
// RemovalGate: what an export asks, on its thread, before it removes a source whose outputs all
// stand. The worker reports the file there and lets the source go only once its host has the
// report, so that no source is ever gone without a record of its outputs.

#include <functional>

#include "core/engine/export.h"

namespace velmora::engine {

// True lets the removal go ahead; false keeps the source, and the export succeeds without it.
using RemovalGate = std::function<bool(const ExportOutcome& outcome)>;

// Puts `gate` before every removal of a source on the calling thread for as long as it lives.
class ScopedRemovalGate {
 public:
  explicit ScopedRemovalGate(RemovalGate gate);
  ~ScopedRemovalGate();
  ScopedRemovalGate(const ScopedRemovalGate&) = delete;
  ScopedRemovalGate& operator=(const ScopedRemovalGate&) = delete;

 private:
  RemovalGate gate_;
  const RemovalGate* outer_;
};

// Asks the calling thread's gate; true without one.
bool source_removal_allowed(const ExportOutcome& outcome);

}  // namespace velmora::engine
