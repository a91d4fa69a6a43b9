/*
 * Turns a fixed list of grants into a lookup table, then decides whether a caller may run a
 * command and whether a URL may be opened. check_command looks up the command first and tests the
 * caller second; it does not look at URLs. The scope number in the entry it returns leads to the
 * UrlScope that check_open_url needs. Both checks refuse unless something matches, and both leave
 * their patterns to glob_match.
 */
#include "src/shell/permissions.h"

#include <initializer_list>

namespace velmora::shell {
namespace {

// The views point at string literals, so they stay valid for the whole run.
struct Group {
  std::string_view plugin;
  std::initializer_list<std::string_view> commands;
};

// The resolved grant: the core default sets, "dialog|open", "opener|open_url" within scope 1,
// "process|restart", "window|set_theme" (the page's appearance, for GTK's parts) and the
// updater's default set.
const Group kGranted[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "version", "framework_version"}},
    {"dialog", {"open"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"opener", {"open_url"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"process", {"restart"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
      "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
      "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name",
      "available_monitors",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "scene_identifier",
      "set_theme",
      "theme",
      "title"}},
};

// Joins the open_url entry to its UrlScope: the same number is stored in scopeId and used as the
// key in scopes.
constexpr int kOpenerScope = 1;

}  // namespace

PermissionTable build_permission_table(std::string_view site_host) {
  PermissionTable table;
  for (const auto& group : kGranted) {
    for (auto command : group.commands) {
      PermissionEntry entry{true, {"main"}, std::nullopt};
      if (group.plugin == "opener" && command == "open_url") entry.scopeId = kOpenerScope;
      // Keys look like "plugin:dialog|open". emplace keeps the first entry for a key, so a name
      // listed twice adds nothing.
      table.commands.emplace("plugin:" + std::string(group.plugin) + "|" + std::string(command),
                             std::move(entry));
    }
  }
  std::string base = "https://" + std::string(site_host) + "/apps/velmora/";
  // The slash before each "*" counts: "help/start" under the base matches, a bare "help" does not.
  table.scopes[kOpenerScope] = UrlScope{{base + "help/*", base + "docs/*"}, {}};
  return table;
}

// The returned pointer aims into table.commands, so the table must outlive it.
std::expected<const PermissionEntry*, std::string> check_command(const PermissionTable& table,
                                                                 std::string_view command,
                                                                 const Caller& caller) {
  auto refused = [&] { return std::unexpected("Command " + std::string(command) + " not allowed by ACL"); };
  // std::less<> lets find take the string_view without building a string. The match is exact, case
  // and spaces included.
  auto it = table.commands.find(command);
  if (it == table.commands.end()) return refused();
  const PermissionEntry& entry = it->second;
  if (entry.localOnly && !caller.local) return refused();
  // One matching pattern is enough; an empty list refuses every window.
  for (const auto& pattern : entry.windows) {
    if (glob_match(pattern, caller.window)) return &entry;
  }
  return refused();
}

// With "a*c" and "abc/xc", the star first takes nothing, then "b", and "c" matches at index 2.
// Text is left over, so the star grows to "bc/x" and "c" matches at index 5, the end.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy match with one backtrack point: the last "*" seen.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // Tested before the literal case, so a "*" in the pattern is a wildcard even where the text
    // holds a "*" too.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the last star take one more character and retries what follows it. Earlier stars need
      // no retry, as the last one can absorb whatever they would have.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so any pattern left besides stars means no match: "abc" fails on "ab".
  return p == pattern.size();
}

std::expected<void, std::string> check_open_url(const UrlScope& scope, std::string_view url) {
  auto refused = [&] { return std::unexpected("Not allowed to open url " + std::string(url)); };
  // Deny goes first, so a URL matching both lists is refused. An empty allow list refuses
  // everything.
  for (const auto& pattern : scope.deny) {
    if (glob_match(pattern, url)) return refused();
  }
  for (const auto& pattern : scope.allow) {
    if (glob_match(pattern, url)) return {};
  }
  return refused();
}

}  // namespace velmora::shell
