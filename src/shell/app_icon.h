#pragma once
// The application icon: the logo's symbol as PNG files of an icon theme folder ("hicolor") that the
// build puts beside the program, found from the program's own path.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::shell {

// The application's identifier, as the desktop entry names the icon.
inline constexpr std::string_view kAppIconName = "pl.halvertin.velmora";
// The one-colour variant (hicolor/symbolic/apps/<name>.svg) that trays draw in their own colour.
inline constexpr std::string_view kAppSymbolicIconName = "pl.halvertin.velmora-symbolic";
inline constexpr int kAppIconSizes[] = {16, 24, 32, 48, 64, 128, 256, 512};

struct AppIcon {
  std::string themeFolder;  // holds hicolor/<size>x<size>/apps/<kAppIconName>.png

  // The PNG file of one of kAppIconSizes.
  std::string file(int size) const;
};

// The icon beside `program` (share/icons) or in the installed layout (../share/icons); nothing
// when neither folder has it.
std::optional<AppIcon> find_app_icon(std::string_view program);

}  // namespace velmora::shell
