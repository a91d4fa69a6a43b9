/*
 * Gathers the build flag, the environment request and the real path of the loaded code, and
 * permits automation only when that path equals one of the build's own files. The rule takes its
 * facts as a struct, so that tests can try combinations which their own process does not have. A
 * refusal also edits the environment, so the decision has to come before WebKit, or another
 * thread, reads it.
 */
#include "src/shell/automation.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace velmora::shell {
namespace {

#ifdef VELMORA_AUTOMATION_MODULE
constexpr bool kBuiltIn = true;
constexpr std::string_view kBuildFiles[] = {VELMORA_AUTOMATION_MODULE, VELMORA_AUTOMATION_TEST_PROGRAM};
#else
constexpr bool kBuiltIn = false;
constexpr std::span<const std::string_view> kBuildFiles;
#endif

std::string canonical(const std::string& path) {
  std::error_code error;
  auto real = std::filesystem::canonical(path, error);
  return error ? std::string() : real.string();
}

// The module or program that holds this function, resolved through links.
std::string own_code_file() {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&own_code_file), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) == 0 ||
      map == nullptr) {
    return "";
  }
  // The main program has no name in the link map.
  return canonical(map->l_name[0] != '\0' ? map->l_name : "/proc/self/exe");
}

}  // namespace

bool automation_permitted(const AutomationInputs& in) {
  // The check for an empty code_file matters: canonical() gives "" for a file that does not exist,
  // so two failed lookups would otherwise compare equal.
  if (!in.built_in || !in.requested || in.code_file.empty()) return false;
  return std::ranges::any_of(in.build_files, [&](std::string_view file) {
    return !file.empty() && canonical(std::string(file)) == in.code_file;
  });
}

bool take_automation_decision() {
  AutomationInputs in;
  in.built_in = kBuiltIn;
  in.requested = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  if (in.built_in && in.requested) in.code_file = own_code_file();
  in.build_files = kBuildFiles;
  const bool permitted = automation_permitted(in);
  if (!permitted) {
    unsetenv("WEBKIT_INSPECTOR_SERVER");
    unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  return permitted;
}

}  // namespace velmora::shell
