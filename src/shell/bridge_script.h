#pragma once
// The script that the shell injects into the page's main frame before any of the page's own
// scripts: it defines window.velmoraBridge.

#include <string>
#include <string_view>

namespace velmora::shell {

// The bridge script; every call carries `token`, so that only this script's calls count.
std::string bridge_script(std::string_view token);

}  // namespace velmora::shell
