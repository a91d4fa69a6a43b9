#pragma once
// Whether this window may be driven by WebDriver: only a build made for the project's tests
// (VELMORA_AUTOMATION), only from the files of its own build tree, and only when the driver asked
// for it through WEBKIT_INSPECTOR_SERVER. An installed copy never is, whatever its environment.

#include <span>
#include <string>
#include <string_view>

namespace velmora::shell {

struct AutomationInputs {
  bool built_in = false;                          // compiled with VELMORA_AUTOMATION
  bool requested = false;                         // WEBKIT_INSPECTOR_SERVER is set
  std::string code_file;                          // the real path of the file this code was loaded from
  std::span<const std::string_view> build_files;  // the build tree's module and test program
};

bool automation_permitted(const AutomationInputs& in);

// Decides for this process. When automation is not permitted, the inspector variables are
// removed from the environment before WebKit reads them, so that no inspector server listens.
bool take_automation_decision();

}  // namespace velmora::shell
