/*
 * Finds the icon theme folder from the program's path by testing for one icon file on disk, first
 * beside the program and then one folder up.
 */
#include "src/shell/app_icon.h"

#include <sys/stat.h>

namespace velmora::shell {

std::string AppIcon::file(int size) const {
  const std::string edge = std::to_string(size);
  return themeFolder + "/hicolor/" + edge + "x" + edge + "/apps/" + std::string(kAppIconName) + ".png";
}

std::optional<AppIcon> find_app_icon(std::string_view program) {
  const std::size_t slash = program.rfind('/');
  const std::string folder(slash == std::string_view::npos ? "." : program.substr(0, slash));
  // The installed layout's folder without "..": the desktop is handed the theme folder's path.
  const std::size_t up = folder.rfind('/');
  // "/usr/bin/velmora" gives "/usr". A folder without a slash, such as ".", has no parent to cut
  // to and gets "/.." instead.
  const std::string installed = up == std::string::npos ? folder + "/.." : folder.substr(0, up);
  for (const std::string& base : {folder, installed}) {
    AppIcon icon{base + "/share/icons"};
    struct stat st {};
    // The 32-pixel file stands for the whole set; the other sizes are not checked.
    if (::stat(icon.file(32).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return icon;
  }
  return std::nullopt;
}

}  // namespace velmora::shell
