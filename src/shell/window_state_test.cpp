/*
 * Checks the window-state code on three levels: a write and read through a real temporary folder,
 * parsing of literal JSON, and clamping of single states. The file tests get a fresh folder each
 * from the fixture, so no saved file carries over between them.
 */
#include "src/shell/window_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_folder.h"

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;

class WindowStateFileTest : public ::testing::Test {
 protected:
  velmora::testing::TempFolder folder_;
  // Declared after folder_, because members are initialised in order and this one reads the
  // folder's path.
  const std::string dir_ = folder_.path();
};

TEST_F(WindowStateFileTest, WrittenStatesReadBackUnchanged) {
  WindowStates states;
  states["main"] = WindowState{1500, 1000, -20, 35, true, false, false, true};
  // The quote and the newline in this label survive only if it is escaped on writing.
  states["zw\"ei\n"] = WindowState{1000, 700, 0, 0, false, true, true, false};
  ASSERT_TRUE(write_window_states(dir_, states).has_value());
  EXPECT_FALSE(fs::exists(dir_ + "/.window-state.json.tmp"));
  auto back = read_window_states(dir_);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, states);

  states["main"].width = 1200;  // a second save replaces the first
  ASSERT_TRUE(write_window_states(dir_, states).has_value());
  EXPECT_EQ(read_window_states(dir_)->at("main").width, 1200);
}

TEST_F(WindowStateFileTest, MissingFileIsEmptyAndBrokenFileIsAnError) {
  auto none = read_window_states(dir_);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // The unnamed stream closes at the end of the statement, so the text is on file before the read.
  std::ofstream(dir_ + "/.window-state.json") << "{\"main\": {\"width\": 10,";
  EXPECT_FALSE(read_window_states(dir_).has_value());
  // This is valid JSON, so it is the check for an object at the root that refuses it.
  std::ofstream(dir_ + "/.window-state.json") << "[1,2]";
  EXPECT_FALSE(read_window_states(dir_).has_value());
}

TEST(WindowStateParseTest, UnusableEntriesAreLeftOutAndMissingMembersDefault) {
  auto states = parse_window_states(R"({
    "main": {"width": 1600, "height": 900, "maximized": true, "visible": "no"},
    "fraction": {"width": 10.5, "height": 10},
    "huge": {"width": 1e12, "height": 10},
    "text": {"width": "1600", "height": 900},
    "array": [1, 2],
    "null": null
  })");
  ASSERT_TRUE(states.has_value()) << states.error();
  // Only "main" is left: 10.5 is not whole, 1e12 exceeds int, "1600" is a string, and the last two
  // entries are not objects.
  ASSERT_EQ(states->size(), 1u);
  const WindowState& main = states->at("main");
  EXPECT_EQ(main.width, 1600);
  EXPECT_EQ(main.height, 900);
  EXPECT_EQ(main.x, 0);
  EXPECT_TRUE(main.maximized);
  EXPECT_TRUE(main.visible);  // a non-boolean keeps the default
  EXPECT_TRUE(main.decorated);
  EXPECT_FALSE(main.fullscreen);
}

TEST(WindowStateParseTest, ClampKeepsTheMinimumSize) {
  WindowState tiny{200, 100, -100000, 100000, false, true, true, false};
  WindowState c = clamp_window_state(tiny, 1000, 700);
  EXPECT_EQ(c.width, 1000);
  EXPECT_EQ(c.height, 700);
  EXPECT_EQ(c.x, -16384);
  EXPECT_EQ(c.y, 16384);
  WindowState big{100000, 1200, 10, 20, false, true, true, false};
  EXPECT_EQ(clamp_window_state(big, 1000, 700).width, 16384);
  // 1200 already lies between 700 and 16384 and stays as it is.
  EXPECT_EQ(clamp_window_state(big, 1000, 700).height, 1200);
}

}  // namespace
}  // namespace velmora::shell
