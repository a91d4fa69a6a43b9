/*
 * Gates nest through one thread-local pointer, so scopes must end in reverse order, on the thread
 * that made them.
 */
#include "core/engine/removal_gate.h"

#include <utility>

namespace velmora::engine {
namespace {

thread_local const RemovalGate* current_gate = nullptr;

}  // namespace

ScopedRemovalGate::ScopedRemovalGate(RemovalGate gate) : gate_(std::move(gate)), outer_(current_gate) {
  current_gate = &gate_;
}

ScopedRemovalGate::~ScopedRemovalGate() {
  current_gate = outer_;
}

bool source_removal_allowed(const ExportOutcome& outcome) {
  // An empty gate counts as none, since calling it would throw.
  if (current_gate == nullptr || !*current_gate) return true;
  return (*current_gate)(outcome);
}

}  // namespace velmora::engine
