#include "src/shell/event_pump.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "src/shell/drop_paths.h"
#include "src/shell/js_text.h"

namespace velmora::shell {
namespace {

void drain_main_loop() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

struct Delivered {
  std::vector<std::string> scripts;
  std::shared_ptr<EventPump> pump =
      std::make_shared<EventPump>([this](std::string script) { scripts.push_back(std::move(script)); });
};

TEST(EventPumpTest, EventsWaitForTheReadyPageAndKeepTheirOrder) {
  Delivered d;
  EventSink sink = d.pump->sink();
  std::thread producer([&] {
    for (int i = 0; i < 3; ++i) sink("image-result", "{\"n\":" + std::to_string(i) + "}");
  });
  producer.join();
  drain_main_loop();
  EXPECT_TRUE(d.scripts.empty()) << "nothing before ready";

  d.pump->set_ready();
  drain_main_loop();
  ASSERT_EQ(d.scripts.size(), 1u) << "one batch";
  EXPECT_EQ(d.scripts[0], R"(window.__velmoraEvents&&window.__velmoraEvents([["image-result","{\"n\":0}"],)"
                          R"(["image-result","{\"n\":1}"],["image-result","{\"n\":2}"]]);)");

  // A new document waits again until it is ready.
  d.pump->reset();
  sink("history-changed", "5");
  drain_main_loop();
  EXPECT_EQ(d.scripts.size(), 1u);
  d.pump->set_ready();
  drain_main_loop();
  ASSERT_EQ(d.scripts.size(), 2u);
  EXPECT_NE(d.scripts[1].find(R"(["history-changed","5"])"), std::string::npos);

  d.pump->close();
  sink("history-changed", "6");
  drain_main_loop();
  EXPECT_EQ(d.scripts.size(), 2u);
}

TEST(EventPumpTest, AFullQueueDropsItsOldestEvents) {
  Delivered d;
  for (std::size_t i = 0; i < EventPump::kMaxQueued + 2; ++i) d.pump->push("e", std::to_string(i));
  d.pump->set_ready();
  drain_main_loop();
  std::string all;
  for (const auto& s : d.scripts) all += s;
  EXPECT_EQ(all.find(R"(["e","0"])"), std::string::npos);
  EXPECT_EQ(all.find(R"(["e","1"])"), std::string::npos);
  EXPECT_NE(all.find(R"(["e","2"])"), std::string::npos);
  EXPECT_NE(all.find("[\"e\",\"" + std::to_string(EventPump::kMaxQueued + 1) + "\"]"), std::string::npos);
}

TEST(EventPumpTest, SinkOutlivingThePumpDropsEvents) {
  EventSink sink;
  {
    Delivered d;
    sink = d.pump->sink();
  }
  sink("x", "1");  // must not crash
  drain_main_loop();
}

TEST(JsTextTest, LiteralsAreValidJsonAndJs) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"</script>", R"("</script>")"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9", R"("x\u2028y\u2029")"},
      {"zażółć", R"("zażółć")"},
  };
  for (const auto& c : cases) EXPECT_EQ(js_string_literal(c.in), c.out) << c.in;
}

TEST(DropPathsTest, FileUrisBecomePathsAndOthersAreLeftOut) {
  const char* uris[] = {"file:///home/ana/zdj%C4%99cie%201.png",
                        "https://example.com/a.png",
                        "file:///tmp/%FF.jpg",
                        "file://remote-host/x.png",
                        "not a uri",
                        nullptr};
  auto paths = paths_from_uris(uris);
  ASSERT_GE(paths.size(), 2u);
  EXPECT_EQ(paths[0], "/home/ana/zdjęcie 1.png");
  EXPECT_EQ(paths[1], "/tmp/\xEF\xBF\xBD.jpg");  // the byte that is not UTF-8 is replaced
  std::vector<std::string> two = {"/a b", "/c\"d"};
  EXPECT_EQ(drag_drop_payload("drop", &two), R"({"type":"drop","paths":["/a b","/c\"d"]})");
  EXPECT_EQ(drag_drop_payload("leave", nullptr), R"({"type":"leave"})");
  EXPECT_TRUE(paths_from_uris(nullptr).empty());
}

}  // namespace
}  // namespace velmora::shell
