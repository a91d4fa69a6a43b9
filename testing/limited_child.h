#pragma once
// Test helper: runs a function in a forked child whose address space may grow only by a given
// amount, so that an allocation a decoder should have refused fails in the child instead of taking
// the machine's memory, and a hang ends at a time limit.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace velmora::testing {

// The text `body` returned in a child limited to `headroom` bytes of address space above what it
// had mapped when it started and to `seconds` of run time; or a description of how the child
// ended otherwise (killed by a signal, timed out, an exception escaped).
std::expected<std::string, std::string> run_in_limited_child(std::uint64_t headroom, unsigned seconds,
                                                             const std::function<std::string()>& body);

}  // namespace velmora::testing
