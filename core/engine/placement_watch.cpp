/*
 * Keeps the calling thread's innermost placement watch and runs each step through it, or directly
 * when there is none or it is empty.
 */
#include "core/engine/placement_watch.h"

#include <utility>

namespace velmora::engine {
namespace {

thread_local const PlacementWatch* current_watch = nullptr;

}  // namespace

ScopedPlacementWatch::ScopedPlacementWatch(PlacementWatch watch)
    : watch_(std::move(watch)), outer_(current_watch) {
  current_watch = &watch_;
}

ScopedPlacementWatch::~ScopedPlacementWatch() {
  // Nested watches must end in reverse order on their own thread.
  current_watch = outer_;
}

std::expected<NamedOutput, std::string> run_watched_placement(const PlaceStep& step) {
  if (current_watch != nullptr && *current_watch) return (*current_watch)(step);
  return step();
}

}  // namespace velmora::engine
