#pragma once
// The page permission table: which framework commands ("plugin:<plugin>|<command>") the page in a
// window may call, and the URL scope of the link opener.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::shell {

struct PermissionEntry {
  bool localOnly = true;             // only the embedded page, never a remote one
  std::vector<std::string> windows;  // window label patterns
  std::optional<int> scopeId;
};

struct UrlScope {
  std::vector<std::string> allow;  // URL patterns; "*" stands for any run of characters
  std::vector<std::string> deny;
};

struct PermissionTable {
  std::map<std::string, PermissionEntry, std::less<>> commands;  // "plugin:dialog|open" → entry
  std::map<int, UrlScope> scopes;
};

// Who calls: the label of the calling window and whether the caller is the embedded page.
struct Caller {
  std::string window;
  bool local = false;
};

// The table of this build: 99 commands for window "main", the opener limited to the help and docs
// pages of the maker's site.
PermissionTable build_permission_table(std::string_view site_host);

// The entry that lets `caller` run `command`, or "Command <command> not allowed by ACL".
std::expected<const PermissionEntry*, std::string> check_command(const PermissionTable& table,
                                                                 std::string_view command,
                                                                 const Caller& caller);

// Whole-text match; "*" matches any run of characters, "/" included.
bool glob_match(std::string_view pattern, std::string_view text);

// Whether the opener may open `url` under the scope: no deny pattern and at least one allow
// pattern match. Else "Not allowed to open url <url>".
std::expected<void, std::string> check_open_url(const UrlScope& scope, std::string_view url);

}  // namespace velmora::shell
