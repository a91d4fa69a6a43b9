/*
 * Picks the first of up to three folders in which other users cannot swap what this user makes.
 * private_update_base() tries the preferred folder, then the runtime folder, then the temporary
 * one, with why_not_private() as the judge, whose empty answer means the folder is good. The
 * refusals are joined with "; " and reach the error only when no folder will do.
 */
#include "src/updates/private_base.h"

#include <cerrno>
#include <cstdlib>

#include "core/platform/current_process.h"
#include "core/platform/file_names.h"
#include "core/platform/file_status.h"
#include "core/platform/messages.h"
#include "core/platform/os_error.h"
#include "src/updates/messages.h"

namespace velmora::updates {
namespace {

constexpr unsigned kSticky = 01000;
constexpr unsigned kWritableByOthers = 0022;

// Trailing slashes go first, so "/srv/cache/" gives "/srv", "/srv" gives "/" and a bare "cache"
// gives ".".
std::string parent_of(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The folder `path`, made when missing under a private parent, or why it will not do.
std::string usable_or_made(const std::string& path) {
  if (auto st = platform::file_status(path); !st && st.error() == ENOENT) {
    const std::string parent = parent_of(path);
    if (std::string why = why_not_private(parent); !why.empty()) return why;
    // EEXIST means the folder appeared since the check above; the last line judges whatever is
    // there now.
    if (auto made = platform::make_folder(path, 0700); !made && made.error() != EEXIST) {
      return platform::not_a_private_folder(path, platform::os_error_text(made.error()));
    }
  }
  return why_not_private(path);
}

}  // namespace

std::string why_not_private(const std::string& path, bool sticky_shared) {
  auto st = platform::file_status(path);
  if (!st) return platform::not_a_private_folder(path, platform::os_error_text(st.error()));
  if (!st->is_directory()) return platform::not_a_private_folder(path, platform::kNotAFolder);
  const unsigned mode = st->permissions;
  const bool sticky = sticky_shared && (mode & kSticky) != 0;
  const uint32_t me = platform::current_user_id();
  // With `sticky_shared`, root's /tmp of mode 01777 passes: 01777 & 01000 sets `sticky`, which
  // excuses both root as the owner and the write bits in 0022.
  if (st->owner != me && !(sticky && st->owner == 0)) {
    return platform::not_a_private_folder(path, platform::owned_by_another_user(st->owner));
  }
  if ((mode & kWritableByOthers) != 0 && !sticky) {
    return platform::not_a_private_folder(path, update_base_writable_by_others(mode));
  }
  return {};
}

std::expected<PrivateBase, std::string> private_update_base(const std::string& preferred) {
  PrivateBase base;
  base.passed_over = usable_or_made(preferred);
  if (base.passed_over.empty()) {
    base.path = preferred;
    return base;
  }
  std::string reasons = base.passed_over;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    if (std::string why = why_not_private(runtime); !why.empty()) {
      reasons.append("; ").append(why);
    } else {
      base.path = runtime;
      return base;
    }
  }
  const char* tmp = std::getenv("TMPDIR");
  // A relative $TMPDIR would depend on the working directory, so only an absolute one is taken.
  const std::string temporary = tmp && *tmp == '/' ? tmp : "/tmp";
  if (std::string why = why_not_private(temporary, true); !why.empty()) {
    reasons.append("; ").append(why);
    return std::unexpected(no_private_update_folder(reasons));
  }
  base.path = temporary;
  return base;
}

}  // namespace velmora::updates
