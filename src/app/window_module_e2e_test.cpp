// The window module, seen from the program: workers and the command-line mode need neither the
// module nor the desktop stack, and window mode without a sound module fails with the loader's
// text.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/json/parse.h"
#include "src/app/test_support.h"
#include "testing/temp_folder.h"
#include "testing/write_file.h"

namespace velmora::app {
namespace {

using testing::ProcessResult;
using testing::run_process;
using velmora::testing::TempFolder;

const std::string kProgram = VELMORA_PROGRAM;
const std::string kCommands = VELMORA_COMMANDS;
constexpr std::string_view kFailedStart = "Nie można uruchomić Velmora: ";

// What `ldd` lists for the executable, one library a line.
std::string linked_libraries(const std::string& executable) {
  std::string text;
  FILE* pipe = ::popen(("ldd '" + executable + "'").c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << text;
  return text;
}

TEST(WindowModuleTest, ProgramAndDriverLinkNoDesktopStack) {
  for (const std::string& executable : {kProgram, kCommands}) {
    std::string libraries = linked_libraries(executable);
    ASSERT_NE(libraries.find("libc.so"), std::string::npos) << executable << "\n" << libraries;
    for (const char* desktop : {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libgst", "libayatana",
                                "libnotify", "libglib", "libgio"}) {
      EXPECT_EQ(libraries.find(desktop), std::string::npos) << executable << " links " << desktop;
    }
  }
}

// A copy of the program in a folder of its own, with or without a module beside it.
class CopiedProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testing::test_environment(root_.path());
    std::filesystem::create_directories(root_.path("appdata/pl.halvertin.velmora"));
    std::filesystem::create_directories(root_.path("in"));
    std::filesystem::create_directories(root_.path("bin"));
    program_ = root_.path("bin/velmora");
    std::filesystem::copy_file(kProgram, program_);
  }

  TempFolder root_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::string program_;
};

TEST_F(CopiedProgramTest, WorkerAndCommandLineRunWithoutTheModule) {
  testing::write_png(root_.path("in/a.png"));
  std::string pipeline = root_.path("p.json");
  velmora::testing::write_file(pipeline, json::to_text(testing::pipeline_value(root_.path("out"))));
  // The job's worker is this copy too.
  ProcessResult r =
      run_process(program_, {"--cli", "--pipeline", pipeline, "--input", root_.path("in")}, env_);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(root_.path("out/a-velmora.png")));
  EXPECT_TRUE(r.out.ends_with("{\"type\":\"finished\",\"error\":null,\"cancelled\":false}\n")) << r.out;

  ProcessResult worker = run_process(program_, {"--velmora-worker"}, env_);
  EXPECT_EQ(worker.code, 1);
  EXPECT_TRUE(worker.out.starts_with("{\"type\":\"finished\",\"error\":\"Brak")) << worker.out;
  EXPECT_EQ(worker.err, "");
}

// The start of window mode with no display to open: what the real module says once it runs.
std::vector<std::pair<std::string, std::string>> without_display(
    std::vector<std::pair<std::string, std::string>> env) {
  env.emplace_back("DISPLAY", ":9999");
  env.emplace_back("GDK_BACKEND", "x11");
  env.emplace_back("WAYLAND_DISPLAY", "");
  return env;
}
constexpr std::string_view kNoDisplay = "Nie można uruchomić Velmora: cannot open the display\n";

TEST_F(CopiedProgramTest, WindowModeWithoutASoundModuleFailsToStart) {
  const std::string beside = root_.path("bin/velmora-window.so");
  const std::string installed = root_.path("lib/velmora/velmora-window.so");
  const std::string another_build = ": not a window module of this build (velmora-window 0.1.2 entry 1)";
  struct Case {
    const char* name;
    std::string module;    // where the module file is put; empty: nowhere
    std::string contents;  // copied from this file, or these bytes
    std::string loader;    // a part of the loader's text
  };
  const Case cases[] = {
      {"missing", "", "", beside + ": cannot open shared object file"},
      {"not a library", beside, "not an ELF file\n", beside},
      {"no entry", beside, "/lib/x86_64-linux-gnu/libz.so.1", beside + another_build},
      // Called as this build's entry, either would crash.
      {"another interface", beside, VELMORA_OTHER_INTERFACE_MODULE, beside + another_build},
      {"no interface", beside, VELMORA_NO_INTERFACE_MODULE, beside + another_build},
      {"installed, not a library", installed, "not an ELF file\n", installed},
      {"installed, another interface", installed, VELMORA_OTHER_INTERFACE_MODULE, installed + another_build},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_.path("lib"));
    std::filesystem::remove(beside);
    if (!c.module.empty()) {
      std::filesystem::create_directories(std::filesystem::path(c.module).parent_path());
      if (c.contents.starts_with("/")) {
        std::filesystem::copy_file(c.contents, c.module);
      } else {
        velmora::testing::write_file(c.module, c.contents);
      }
    }
    ProcessResult r = run_process(program_, {}, env_);
    EXPECT_EQ(r.code, 101);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(kFailedStart)) << r.err;
    EXPECT_NE(r.err.find(c.loader), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n") && r.err.find('\n') == r.err.size() - 1) << r.err;
  }
}

#ifdef VELMORA_WINDOW_MODULE_FILE
// Whatever stands beside the program under the module's name, when it cannot serve, gives way
// to the module of the installed layout.
TEST_F(CopiedProgramTest, AnUnusableFileBesideGivesWayToTheInstalledModule) {
  const std::string beside = root_.path("bin/velmora-window.so");
  const std::string installed = root_.path("lib/velmora/velmora-window.so");
  std::filesystem::create_directories(root_.path("lib/velmora"));
  std::filesystem::copy_file(VELMORA_WINDOW_MODULE_FILE, installed);
  struct Case {
    const char* name;
    std::function<void()> put;
  };
  const Case cases[] = {
      {"a folder", [&] { std::filesystem::create_directory(beside); }},
      {"an empty file", [&] { velmora::testing::write_file(beside, ""); }},
      {"not a library", [&] { velmora::testing::write_file(beside, "not an ELF file\n"); }},
      {"another build", [&] { std::filesystem::copy_file(VELMORA_OTHER_INTERFACE_MODULE, beside); }},
      {"nothing", [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(beside);
    c.put();
    ProcessResult r = run_process(program_, {}, without_display(env_));
    EXPECT_EQ(r.code, 101);
    EXPECT_EQ(r.err, kNoDisplay) << "the installed module should have run";
  }
}

// `cmake --install --strip` into a prefix: the program finds its window module in lib/velmora and
// its icon in share/icons, the desktop finds its entry, metainfo, icons and manual page where it
// looks for them, both binaries are stripped, and the other modes run from there.
TEST(InstalledProgramTest, RunsFromThePrefix) {
  TempFolder root;
  const std::string prefix = root.path("prefix");
  ProcessResult installing =
      run_process(VELMORA_CMAKE, {"--install", VELMORA_BINARY_DIR, "--prefix", prefix, "--strip"}, {});
  ASSERT_EQ(installing.code, 0) << installing.out << installing.err;
  std::vector<std::string> files = {
      "share/applications/pl.halvertin.velmora.desktop", "share/metainfo/pl.halvertin.velmora.metainfo.xml",
      "share/icons/hicolor/scalable/apps/pl.halvertin.velmora.svg",
      "share/icons/hicolor/symbolic/apps/pl.halvertin.velmora-symbolic.svg", "share/man/man1/velmora.1"};
  for (int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
    const std::string edge = std::to_string(size);
    files.push_back("share/icons/hicolor/" + edge + "x" + edge + "/apps/pl.halvertin.velmora.png");
  }
  for (const std::string& file : files)
    EXPECT_TRUE(std::filesystem::is_regular_file(prefix + "/" + file)) << file;
  // A stripped ELF file names no debug section.
  for (const std::string& binary : {prefix + "/bin/velmora", prefix + "/lib/velmora/velmora-window.so"}) {
    std::ifstream in(binary, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(bytes.empty()) << binary;
    EXPECT_EQ(bytes.find(".debug_info"), std::string::npos) << binary << " is not stripped";
  }
  EXPECT_FALSE(std::filesystem::exists(prefix + "/bin/velmora-window.so"));
  auto env = testing::test_environment(root.path());
  ProcessResult window = run_process(prefix + "/bin/velmora", {}, without_display(env));
  EXPECT_EQ(window.code, 101);
  EXPECT_EQ(window.err, kNoDisplay);

  std::filesystem::create_directories(root.path("appdata/pl.halvertin.velmora"));
  std::filesystem::create_directories(root.path("in"));
  testing::write_png(root.path("in/a.png"));
  velmora::testing::write_file(root.path("p.json"), json::to_text(testing::pipeline_value(root.path("out"))));
  ProcessResult cli = run_process(
      prefix + "/bin/velmora", {"--cli", "--pipeline", root.path("p.json"), "--input", root.path("in")}, env);
  EXPECT_EQ(cli.code, 0) << cli.err;
  EXPECT_TRUE(std::filesystem::exists(root.path("out/a-velmora.png")));
}
#endif

}  // namespace
}  // namespace velmora::app
