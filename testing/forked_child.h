#pragma once
// Test helper: runs a function in a forked child within a time limit, and hands back the text it
// returned or how the child ended otherwise.

#include <expected>
#include <functional>
#include <string>

namespace velmora::testing {

// The text `body` returned in a child of `seconds` of run time. `prepare` runs first in the child;
// a text it returns ends the child as not prepared, with that text. Otherwise a description of how
// the child ended (timed out, killed by a signal, not prepared, an exception escaped).
std::expected<std::string, std::string> run_in_forked_child(unsigned seconds,
                                                            const std::function<std::string()>& prepare,
                                                            const std::function<std::string()>& body);

}  // namespace velmora::testing
