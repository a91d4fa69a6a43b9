#pragma once
// The script that the shell injects into the page's main frame before any of the page's own
// scripts: it defines window.velmoraBridge.

#include <string>
#include <string_view>

namespace velmora::shell {

// Name of the script message handler the bridge posts to.
inline constexpr std::string_view kBridgeHandler = "velmora";

// The bridge script; every message carries `token`, so that only this script's calls count.
std::string bridge_script(std::string_view token);

}  // namespace velmora::shell
