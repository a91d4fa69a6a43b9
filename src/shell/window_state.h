#pragma once
// The window-state file ".window-state.json": size, position, maximized, visibility, decorations
// and full screen of every window, by label, saved at exit and restored at the next start.

#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace velmora::shell {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

struct WindowState {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  friend bool operator==(const WindowState&, const WindowState&) = default;
};

using WindowStates = std::map<std::string, WindowState, std::less<>>;

// {"main":{"width":…,"height":…,"x":…,"y":…,"maximized":…,"visible":…,"decorated":…,"fullscreen":…}}
std::string window_states_json(const WindowStates& states);

// Reads the document; windows whose entry is not an object with whole-number width and height
// are left out, and other missing members keep their defaults.
std::expected<WindowStates, std::string> parse_window_states(std::string_view json);

// The file in `folder`; a missing file is an empty set.
std::expected<WindowStates, std::string> read_window_states(const std::string& folder);

// Replaces the file in `folder` atomically (temporary file, sync, rename).
std::expected<void, std::string> write_window_states(const std::string& folder, const WindowStates& states);

// The saved size made fit for a window with these minimums (and a sane maximum).
WindowState clamp_window_state(WindowState state, int min_width, int min_height);

}  // namespace velmora::shell
