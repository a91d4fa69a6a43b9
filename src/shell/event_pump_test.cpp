/*
 * Tests the event pump against a simulated clock and timer list, so frame and progress delays are
 * checked to the microsecond without sleeping. Most tests push events, advance the fake loop and
 * compare the collected scripts with what the pump's own formatter yields for the expected events.
 * One test uses GLib's real main loop with a producer thread instead. The last two cover the
 * neighbouring helpers that quote JavaScript strings and turn dropped URIs into paths.
 */
#include "src/shell/event_pump.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/shell/drop_paths.h"
#include "src/shell/js_text.h"

namespace velmora::shell {
namespace {

// The main loop as the pump sees it: a clock that moves only when told, and its timers.
struct FakeLoop {
  std::int64_t now = 5'000'000;
  // Keyed by absolute due time. Several timers may share one time, and those run in the order they
  // were added.
  std::multimap<std::int64_t, std::function<void()>> timers;

  // Runs the timers that fall due in the next `us`, each at its time.
  void run_for(std::int64_t us) {
    // The end is fixed before any task runs, so a timer that a task adds inside the window still
    // fires in this call. With `us` at 0, just the timers already due run.
    const std::int64_t end = now + us;
    while (!timers.empty() && timers.begin()->first <= end) {
      auto first = timers.begin();
      // The clock never steps back, even for a timer whose due time has passed.
      now = std::max(now, first->first);
      // The entry is taken out before the task runs, because the task may add timers of its own;
      // the loop then looks up the earliest one afresh.
      auto task = std::move(first->second);
      timers.erase(first);
      task();
    }
    now = end;
  }
};

constexpr PumpTiming kTiming{.frame_us = 33'000, .latest_only_us = 250'000};

// A pump wired to a fake loop, with the scripts it delivers. The callbacks capture `this`, so the
// object must not be copied or moved once built. `loop` and `scripts` are declared before `pump`
// so that they exist first and are destroyed after this reference to it.
struct Delivered {
  FakeLoop loop;
  std::vector<std::string> scripts;
  std::shared_ptr<EventPump> pump =
      std::make_shared<EventPump>([this](std::string script) { scripts.push_back(std::move(script)); },
                                  kTiming, [this] { return loop.now; },
                                  [this](std::int64_t delay_us, std::function<void()> task) {
                                    loop.timers.emplace(loop.now + delay_us, std::move(task));
                                  });
};

// Expected scripts come from the pump's own formatter, so comparisons made with this check which
// events came and in what order; the exact text is spelled out in the first test.
std::string batch(std::initializer_list<std::pair<std::string, std::string>> events) {
  return EventPump::batch_script({events.begin(), events.end()});
}

TEST(EventPumpTest, EventsWaitForTheReadyPageAndKeepTheirOrder) {
  Delivered d;
  EventSink sink = d.pump->sink();
  std::thread producer([&] {
    for (int i = 0; i < 3; ++i) sink("image-result", "{\"n\":" + std::to_string(i) + "}");
  });
  // Joining first keeps the fake loop, which has no lock, on one thread, and ensures all three
  // events are queued before the page is ready.
  producer.join();
  d.loop.run_for(1'000'000);
  EXPECT_TRUE(d.scripts.empty()) << "nothing before ready";

  d.pump->set_ready();
  d.loop.run_for(0);
  ASSERT_EQ(d.scripts.size(), 1u) << "one batch";
  // Each payload travels as a quoted string inside its pair, which is why the quotes of the JSON
  // are escaped.
  EXPECT_EQ(d.scripts[0], R"(window.__velmoraEvents&&window.__velmoraEvents([["image-result","{\"n\":0}"],)"
                          R"(["image-result","{\"n\":1}"],["image-result","{\"n\":2}"]]);)");

  // A new document waits again until it is ready.
  d.pump->reset();
  sink("history-changed", "5");
  d.loop.run_for(1'000'000);
  EXPECT_EQ(d.scripts.size(), 1u);
  d.pump->set_ready();
  d.loop.run_for(0);
  ASSERT_EQ(d.scripts.size(), 2u);
  EXPECT_EQ(d.scripts[1], batch({{"history-changed", "5"}}));

  d.pump->close();
  sink("history-changed", "6");
  d.loop.run_for(1'000'000);
  EXPECT_EQ(d.scripts.size(), 2u);
}

TEST(EventPumpTest, EventsOfOneFrameGoInOneScriptAFrameAfterTheLast) {
  Delivered d;
  d.pump->set_ready();
  d.pump->push("job-started", "{}");
  d.loop.run_for(0);
  ASSERT_EQ(d.scripts.size(), 1u) << "the first event after a quiet spell goes at once";

  // Fifty steps of 500 us move the clock 25,000 us, still inside the 33,000 us frame.
  for (int i = 0; i < 50; ++i) {
    d.pump->push("image-result", std::to_string(i));
    d.loop.run_for(500);
  }
  d.pump->push("history-changed", "1");
  // 25,000 + 7,999 = 32,999 us since the last script, one microsecond short of a frame; the next
  // step completes it.
  d.loop.run_for(33'000 - 25'001);
  EXPECT_EQ(d.scripts.size(), 1u) << "nothing within a frame of the last script";
  d.loop.run_for(1);
  ASSERT_EQ(d.scripts.size(), 2u);
  std::deque<std::pair<std::string, std::string>> expected;
  for (int i = 0; i < 50; ++i) expected.emplace_back("image-result", std::to_string(i));
  expected.emplace_back("history-changed", "1");
  EXPECT_EQ(d.scripts[1], EventPump::batch_script(expected));
  d.loop.run_for(1'000'000);
  EXPECT_EQ(d.scripts.size(), 2u) << "no empty scripts";
}

TEST(EventPumpTest, ProgressKeepsItsLatestAndComesAFewTimesASecondWithoutPassingOtherEvents) {
  Delivered d;
  d.pump->set_ready();
  d.pump->push("update-progress", "0");
  d.loop.run_for(0);
  ASSERT_EQ(d.scripts, std::vector<std::string>{batch({{"update-progress", "0"}})});

  // Within the next frame: the newest progress replaces the one that waits, and goes where it came.
  d.pump->push("update-progress", "1");
  d.pump->push("image-result", "a");
  d.pump->push("update-progress", "2");
  d.pump->push("update-progress", "3");
  d.pump->push("history-changed", "7");
  d.pump->push("update-progress", "4");
  // Of the progress events only "4" still waits, last in the queue. "0" went out 33,000 us ago,
  // less than the 250,000 us interval, so "4" is held while the others go.
  d.loop.run_for(33'000);
  ASSERT_EQ(d.scripts.size(), 2u);
  EXPECT_EQ(d.scripts[1], batch({{"image-result", "a"}, {"history-changed", "7"}}))
      << "progress sent a frame ago waits at the end";
  // 33,000 + 216,999 = 249,999 us since progress "0" was delivered; one more microsecond ends the
  // hold.
  d.loop.run_for(250'000 - 33'000 - 1);
  EXPECT_EQ(d.scripts.size(), 2u);
  d.loop.run_for(1);
  ASSERT_EQ(d.scripts.size(), 3u) << "the held progress still comes, with no other event after it";
  EXPECT_EQ(d.scripts[2], batch({{"update-progress", "4"}}));

  // Progress followed by another event is not held: it would reach the page after that event.
  d.loop.run_for(40'000);
  // 40,000 us is more than a frame, so a script may go at once, but less than the progress
  // interval, so "5" would be held if it came alone.
  d.pump->push("update-progress", "5");
  d.pump->push("image-result", "b");
  d.loop.run_for(0);
  ASSERT_EQ(d.scripts.size(), 4u);
  EXPECT_EQ(d.scripts[3], batch({{"update-progress", "5"}, {"image-result", "b"}}));

  // An event pushed while progress is held goes a frame after the last script, not at the
  // progress's turn.
  d.loop.run_for(40'000);
  d.pump->push("update-progress", "6");
  d.loop.run_for(40'000);
  EXPECT_EQ(d.scripts.size(), 4u);
  d.pump->push("watch-status", "w");
  d.loop.run_for(0);
  ASSERT_EQ(d.scripts.size(), 5u);
  EXPECT_EQ(d.scripts[4], batch({{"update-progress", "6"}, {"watch-status", "w"}}));
}

TEST(EventPumpTest, AFullQueueDropsItsOldestEvents) {
  Delivered d;
  // 10,002 events, numbered 0 to 10,001, meet a limit of 10,000: "0" and "1" are dropped and "2"
  // is the oldest left.
  for (std::size_t i = 0; i < EventPump::kMaxQueued + 2; ++i) d.pump->push("e", std::to_string(i));
  d.pump->set_ready();
  d.loop.run_for(1'000'000);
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
}

TEST(EventPumpTest, TheMainLoopDeliversEventsOfOtherThreads) {
  std::vector<std::string> scripts;
  auto pump = std::make_shared<EventPump>([&](std::string script) { scripts.push_back(std::move(script)); });
  pump->set_ready();
  EventSink sink = pump->sink();
  // Both events are queued before the main context is first iterated below, so they are expected
  // in a single script.
  std::thread producer([&] {
    sink("image-result", "1");
    sink("image-result", "2");
  });
  producer.join();
  const gint64 give_up = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  while (scripts.empty() && g_get_monotonic_time() < give_up) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(scripts, std::vector<std::string>{batch({{"image-result", "1"}, {"image-result", "2"}})});
  pump->close();
}

// U+2028 and U+2029 may stand raw in JSON strings but ended a line in older JavaScript, so they
// must come out escaped. Other text beyond ASCII passes through unchanged.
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
  // The checks below index the first two paths, so the test stops here if there are fewer.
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
