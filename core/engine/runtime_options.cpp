/*
 * Checks option values against fixed word lists and inclusive numeric bounds in one expression,
 * which stops at the first failing term and reports the same error text for each.
 */
#include "core/engine/runtime_options.h"

#include <initializer_list>
#include <string_view>

#include "core/engine/messages.h"

namespace velmora::engine {

namespace {

// Compares whole strings and case, so "Auto" fails where "auto" passes.
bool one_of(const std::string& value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (value == a) return true;
  }
  return false;
}

}  // namespace

std::expected<void, std::string> validate_runtime_options(const RuntimeOptions& o) {
  // Both ends count: a cpuLimit of 25 or 100 passes, 24 or 101 fails.
  const bool ok = one_of(o.processingMode, {"auto", "cpu"}) && o.cpuLimit >= 25 && o.cpuLimit <= 100 &&
                  o.memoryMb <= 32768 && o.retries <= 3 && o.cpuThreads <= 256 &&
                  one_of(o.collision, {"ask", "skip", "suffix", "overwrite"}) &&
                  one_of(o.priority, {"normal", "high", "low"}) &&
                  one_of(o.metadata, {"basic", "none", "all"}) &&
                  one_of(o.notificationPolicy, {"errors", "all", "off"}) && o.watchId.size() <= 40 &&
                  o.counterOffset <= 1000000;
  if (!ok) return std::unexpected(std::string(kInvalidRuntimeSettings));
  return {};
}

}  // namespace velmora::engine
