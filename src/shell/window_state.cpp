/*
 * Turns window states, keyed by label, into JSON text and back, and keeps that text in one file
 * per folder. Reading opens the file, reads a bounded amount and parses it; writing builds the
 * whole text, puts it in a temporary file and renames that over the old one. Parsing checks types
 * and int range only, so a state still has to go through clamp_window_state before it is used as a
 * window's geometry.
 */
#include "src/shell/window_state.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/base/status_macros.h"
#include "core/json/parse.h"
#include "core/platform/file_io.h"
#include "core/platform/file_names.h"
#include "core/platform/file_open.h"
#include "core/platform/file_sync.h"
#include "core/platform/os_error.h"
#include "core/platform/process_io.h"
#include "src/shell/js_text.h"

namespace velmora::shell {
namespace {

constexpr std::size_t kMaxFileSize = 64 * 1024;
constexpr int kMaxExtent = 16384;

// A whole number within int range, else nothing.
bool read_int(const json::Value& object, std::string_view name, int& out) {
  const json::Value* v = object.find(name);
  if (v == nullptr || !v->is_number()) return false;
  // Each number kind goes through double, which holds every 32-bit int exactly, so one test serves
  // them all: 10.0 gives 10, while 10.5 and 1e12 are refused.
  double d = v->kind() == json::Value::Kind::kU64   ? static_cast<double>(v->as_u64())
             : v->kind() == json::Value::Kind::kI64 ? static_cast<double>(v->as_i64())
                                                    : v->as_f64();
  // The range test comes before the cast because converting an out-of-range double to int is
  // undefined. On failure out keeps its value, which leaves x and y at their defaults.
  if (!std::isfinite(d) || d != std::floor(d) || d < INT_MIN || d > INT_MAX) return false;
  out = static_cast<int>(d);
  return true;
}

void read_bool(const json::Value& object, std::string_view name, bool& out) {
  const json::Value* v = object.find(name);
  if (v != nullptr && v->is_bool()) out = v->as_bool();
}

}  // namespace

std::string window_states_json(const WindowStates& states) {
  std::string out = "{";
  for (const auto& [label, s] : states) {
    // Before the first entry the text is just the opening brace, so a longer text means a comma is
    // due.
    if (out.size() > 1) out += ',';
    out += js_string_literal(label);
    out += ":{\"width\":" + std::to_string(s.width) + ",\"height\":" + std::to_string(s.height) +
           ",\"x\":" + std::to_string(s.x) + ",\"y\":" + std::to_string(s.y) +
           ",\"maximized\":" + (s.maximized ? "true" : "false") +
           ",\"visible\":" + (s.visible ? "true" : "false") +
           ",\"decorated\":" + (s.decorated ? "true" : "false") +
           ",\"fullscreen\":" + (s.fullscreen ? "true" : "false") + "}";
  }
  out += "}";
  return out;
}

std::expected<WindowStates, std::string> parse_window_states(std::string_view text) {
  auto root = json::parse_value(text);
  if (!root) return std::unexpected("invalid window state: " + root.error());
  if (!root->is_object()) return std::unexpected(std::string("invalid window state: not an object"));
  WindowStates states;
  for (const auto& [label, entry] : root->as_object()) {
    // A bad entry costs only its own window, whereas a bad root fails the whole document.
    if (!entry.is_object()) continue;
    WindowState s;
    if (!read_int(entry, "width", s.width) || !read_int(entry, "height", s.height)) continue;
    read_int(entry, "x", s.x);
    read_int(entry, "y", s.y);
    read_bool(entry, "maximized", s.maximized);
    read_bool(entry, "visible", s.visible);
    read_bool(entry, "decorated", s.decorated);
    read_bool(entry, "fullscreen", s.fullscreen);
    states.emplace(label, s);
  }
  return states;
}

std::expected<WindowStates, std::string> read_window_states(const std::string& folder) {
  std::string path = folder + "/" + std::string(kWindowStateFile);
  auto fd = platform::open_no_follow(path);
  if (!fd) {
    // Other open errors are reported, so that an unreadable file is not taken for an empty set.
    if (fd.error() == ENOENT) return WindowStates{};
    return std::unexpected(platform::os_error_text(fd.error()));
  }
  // The extra byte lets the check below tell a file of exactly 65536 bytes, which is accepted,
  // from a longer one.
  VELMORA_TRY(const std::string text, platform::read_to_end(fd->get(), kMaxFileSize + 1));
  if (text.size() > kMaxFileSize) return std::unexpected("window state file too large");
  return parse_window_states(text);
}

std::expected<void, std::string> write_window_states(const std::string& folder, const WindowStates& states) {
  std::string path = folder + "/" + std::string(kWindowStateFile);
  std::string tmp = path + ".tmp";
  std::string text = window_states_json(states);
  // A temporary file left by an interrupted save would otherwise block the exclusive creation.
  platform::remove_file(tmp);
  auto fd = platform::create_exclusive(tmp, 0666);
  if (!fd) return std::unexpected(platform::os_error_text(fd.error()));
  auto fail = [&](std::string why) -> std::expected<void, std::string> {
    platform::remove_file(tmp);
    return std::unexpected(std::move(why));
  };
  if (auto written = platform::write_all(fd->get(), text); !written) return fail(std::move(written.error()));
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (auto synced = platform::sync_file(fd->get()); !synced)
    return fail(platform::os_error_text(synced.error()));
  if (auto closed = platform::close_file(std::move(*fd)); !closed)
    return fail(platform::os_error_text(closed.error()));
  if (auto renamed = platform::rename_file(tmp, path); !renamed)
    return fail(platform::os_error_text(renamed.error()));
  return {};
}

WindowState clamp_window_state(WindowState state, int min_width, int min_height) {
  // std::clamp needs its upper bound no lower than its lower one, hence the max: a minimum of
  // 20000 gives the range 20000 to 20000, not 20000 to 16384.
  state.width = std::clamp(state.width, min_width, std::max(min_width, kMaxExtent));
  state.height = std::clamp(state.height, min_height, std::max(min_height, kMaxExtent));
  state.x = std::clamp(state.x, -kMaxExtent, kMaxExtent);
  state.y = std::clamp(state.y, -kMaxExtent, kMaxExtent);
  return state;
}

}  // namespace velmora::shell
