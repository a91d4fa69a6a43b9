/*
 * Checks the permission table and its matcher through the public functions alone. The table tests
 * share one table built for a fixed host and go from a command to its entry and, for the opener,
 * on to the URL scope. The deny rule and the glob matcher are tested on small inputs of their own,
 * so a failure there does not depend on the grant list.
 */
#include "src/shell/permissions.h"

#include <gtest/gtest.h>

namespace velmora::shell {
namespace {

// Built on the first call and kept until the program ends, so entry pointers and scope references
// taken from it stay valid across tests.
const PermissionTable& table() {
  static const PermissionTable t = build_permission_table("halvertin.pl");
  return t;
}

// Meets both conditions of a granted entry, the window label and the embedded page, so a refusal
// in the tests using it comes from the command name.
const Caller kMainPage{"main", true};

// Refused names include near misses: another command of a granted plugin, a capital letter, a
// trailing space and a name without the plugin prefix.
TEST(PermissionTableTest, FrameworkCommandsOfTheMainPage) {
  struct Case {
    std::string_view command;
    bool allowed;
  } cases[] = {
      {"plugin:dialog|open", true},
      {"plugin:dialog|save", false},
      {"plugin:dialog|message", false},
      {"plugin:dialog|ask", false},
      {"plugin:opener|open_url", true},
      {"plugin:opener|open_path", false},
      {"plugin:opener|reveal_item_in_dir", false},
      {"plugin:process|restart", true},
      {"plugin:process|exit", false},
      {"plugin:event|listen", true},
      {"plugin:event|unlisten", true},
      {"plugin:window|title", true},
      {"plugin:window|inner_size", true},
      {"plugin:window|internal_toggle_maximize", true},
      {"plugin:window|set_title", false},
      {"plugin:window|set_theme", true},
      {"plugin:window|close", false},
      {"plugin:updater|download_and_install", true},
      {"plugin:notification|notify", false},
      {"plugin:log|log", false},
      {"plugin:window-state|save_window_state", false},
      {"plugin:resources|close", true},
      {"plugin:Dialog|open", false},
      {"plugin:dialog|open ", false},
      {"process_images", false},
  };
  for (const auto& c : cases) {
    auto r = check_command(table(), c.command, kMainPage);
    EXPECT_EQ(r.has_value(), c.allowed) << c.command;
    // Reads the error only when there is one; calling error() on a result that holds a value is
    // undefined.
    if (!c.allowed && !r) {
      EXPECT_EQ(r.error(), "Command " + std::string(c.command) + " not allowed by ACL");
    }
  }
  // The whole grant: the core default sets, dialog|open, opener|open_url, process|restart,
  // window|set_theme, updater.
  EXPECT_EQ(table().commands.size(), 100u);
}

// Each caller breaks one condition for a command that the main page may run: another label, a page
// that is not local, an empty label.
TEST(PermissionTableTest, OtherWindowsAndRemotePagesGetNothing) {
  for (const Caller& caller : {Caller{"settings", true}, Caller{"main", false}, Caller{"", true}}) {
    auto r = check_command(table(), "plugin:dialog|open", caller);
    ASSERT_FALSE(r.has_value()) << caller.window;
    EXPECT_EQ(r.error(), "Command plugin:dialog|open not allowed by ACL");
  }
}

TEST(PermissionTableTest, OpenerScopeAdmitsOnlyHelpAndDocs) {
  auto entry = check_command(table(), "plugin:opener|open_url", kMainPage);
  // The ASSERT lines end the test here on failure, before the entry pointer and the scope number
  // are dereferenced below.
  ASSERT_TRUE(entry.has_value());
  ASSERT_TRUE((*entry)->scopeId.has_value());
  // at() throws if the entry names a scope that the table lacks, so this also checks that the two
  // are joined.
  const UrlScope& scope = table().scopes.at(*(*entry)->scopeId);
  struct Case {
    std::string_view url;
    bool allowed;
  } cases[] = {
      {"https://halvertin.pl/apps/velmora/help/", true},
      {"https://halvertin.pl/apps/velmora/help/start", true},
      {"https://halvertin.pl/apps/velmora/docs/a/b/c?x=1#y", true},
      {"https://halvertin.pl/apps/velmora/help", false},
      {"https://halvertin.pl/", false},
      {"https://halvertin.pl/apps/velmora/terms", false},
      {"http://halvertin.pl/apps/velmora/help/x", false},
      {"https://halvertin.pl.evil.example/apps/velmora/help/x", false},
      {"https://evil.example/?u=https://halvertin.pl/apps/velmora/help/", false},
      {"mailto:someone@halvertin.pl", false},
      {"", false},
  };
  // The pattern must match from the first character, so an allowed address inside another URL's
  // query is refused, as is one with "http" for "https".
  for (const auto& c : cases) {
    auto r = check_open_url(scope, c.url);
    EXPECT_EQ(r.has_value(), c.allowed) << c.url;
    if (!r) {
      EXPECT_EQ(r.error(), "Not allowed to open url " + std::string(c.url));
    }
  }
}

// The second URL matches the allow pattern as well, so its refusal shows that deny is decisive.
TEST(PermissionTableTest, DenyPatternsWin) {
  UrlScope scope{{"https://a/*"}, {"https://a/private/*"}};
  EXPECT_TRUE(check_open_url(scope, "https://a/x").has_value());
  EXPECT_FALSE(check_open_url(scope, "https://a/private/x").has_value());
}

// Covers a star that takes nothing ("a*" on "a"), one that must grow past an early match ("a*c" on
// "abc/xc"), and empty patterns and texts.
TEST(GlobTest, StarMatchesAnyRunIncludingSlashes) {
  struct Case {
    std::string_view pattern, text;
    bool match;
  } cases[] = {
      {"*", "", true},
      {"*", "a/b/c", true},
      {"a*", "a", true},
      {"a*c", "abc/xc", true},
      {"a*c", "abcd", false},
      {"*b*", "aaabaaa", true},
      {"a**b", "ab", true},
      {"https://x/*/y", "https://x/1/2/y", true},
      {"https://x/*/y", "https://x/y", false},
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"", "", true},
      {"", "a", false},
      {"main", "main", true},
      {"main", "mainx", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

}  // namespace
}  // namespace velmora::shell
