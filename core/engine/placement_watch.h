#pragma once
// PlacementWatch: a watch over the step that gives an output its final name, on one thread. The
// worker uses it so that its stop never leaves an output in place that it has not reported.

#include <expected>
#include <functional>
#include <string>

#include "core/engine/placement.h"

namespace velmora::engine {

// An output under its final name, and whether the step made that file (false when it replaced
// a file or named one that was already there, as collision "skip" does).
struct NamedOutput {
  PlacedOutput output;
  bool created = false;
};

using PlaceStep = std::function<std::expected<NamedOutput, std::string>()>;

// Runs the step, or refuses it with an error text (the step then does nothing).
using PlacementWatch = std::function<std::expected<NamedOutput, std::string>(const PlaceStep& step)>;

// Puts `watch` over every placement on the calling thread for as long as it lives.
class ScopedPlacementWatch {
 public:
  explicit ScopedPlacementWatch(PlacementWatch watch);
  ~ScopedPlacementWatch();
  ScopedPlacementWatch(const ScopedPlacementWatch&) = delete;
  ScopedPlacementWatch& operator=(const ScopedPlacementWatch&) = delete;

 private:
  PlacementWatch watch_;
  const PlacementWatch* outer_;
};

// Runs `step` through the calling thread's watch, or directly without one.
std::expected<NamedOutput, std::string> run_watched_placement(const PlaceStep& step);

}  // namespace velmora::engine
