/*
 * Exercises the one-line JSON messages exchanged with a worker, events first and then requests.
 * Reading tests feed a line and compare a flattened outcome; writing tests compare the text and
 * read it back. An event names its kind in a type member that may come anywhere, so the members
 * beside it are buffered before they are interpreted. That is why some event errors carry a
 * position and others do not, while the request errors here all do.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/model/event.h"
#include "core/model/request.h"

namespace velmora {
namespace {

// Flattens either kind of event, or the error, into one string that a table can hold. Optional
// texts show only when set. The outputs list is left out, so only the round trip test covers it.
std::string describe(const std::expected<Event, std::string>& e) {
  if (!e) return e.error();
  if (const auto* r = std::get_if<Event::Result>(&e->value)) {
    std::string s = "result " + r->entry.path + " size=" + std::to_string(r->entry.size);
    if (r->entry.output) s += " output=" + *r->entry.output;
    if (r->entry.error) s += " error=" + *r->entry.error;
    return s;
  }
  const auto& f = std::get<Event::Finished>(e->value);
  return std::string("finished error=") + (f.error ? *f.error : "none") +
         " cancelled=" + (f.cancelled ? "1" : "0");
}

// Failures met while finding the type or buffering the other members have a line and column;
// failures found when the buffered members are turned into an event have none. A numeric cancelled
// is reported even with a stray x after the object, because the event is built before the rest of
// the line is checked. An unknown type stops the reading at once, so the unclosed entry list
// behind it does not matter.
TEST(WorkerEvent, Reading) {
  // The object itself is one level, so 126 lists make 127, which still parses and then fails on
  // the type of path.
  std::string deep = R"({"type":"result","entry":)" + std::string(126, '[') + std::string(126, ']') + "}";
  // One list more makes level 128, which is refused. The text before the lists is 25 characters
  // long, so the 127th bracket stands at column 152.
  std::string too_deep = R"({"type":"result","entry":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // In the array form the first item is the type, and the length counts only what follows:
  // ["finished",null] has length 1 and needs 2. Items are converted before a surplus is noticed,
  // so a path of 5 is reported ahead of the extra 2. In the object form error may be missing or
  // null, but cancelled must be present. Unknown members are allowed yet must be readable: 1e400
  // is beyond a double and fails though nothing uses x.
  struct Case {
    std::string line;
    const char* expected;
  } cases[] = {
      {R"({"cancelled":false,"type":"finished"})", "finished error=none cancelled=0"},
      {R"({"type":"finished","error":null,"cancelled":true})", "finished error=none cancelled=1"},
      {R"({"type":"finished","error":"Brak żądania","cancelled":false,"extra":[{}]})",
       "finished error=Brak żądania cancelled=0"},
      {R"({"type":"finished"})", "missing field `cancelled`"},
      {R"({"type":"result"})", "missing field `entry`"},
      {R"({"type":"finished","cancelled":true,"cancelled":true})", "duplicate field `cancelled`"},
      {R"({"type":"finished","error":null,"error":"x","cancelled":true})", "duplicate field `error`"},
      {R"({"type":"finished","error":1,"cancelled":true})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"finished","cancelled":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"(["finished",null,true])", "finished error=none cancelled=1"},
      {R"(["finished","boom",false])", "finished error=boom cancelled=0"},
      {R"(["finished",null])", "invalid length 1, expected struct variant Event::Finished with 2 elements"},
      {R"(["finished"])", "invalid length 0, expected struct variant Event::Finished with 2 elements"},
      {R"(["finished",null,true,1])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["result",{"path":"a","size":0}])", "result a size=0"},
      {R"(["result"])", "invalid length 0, expected struct variant Event::Result with 1 element"},
      {R"(["result",{"path":"a","size":0},2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["result",{"path":5,"size":0},2])", "invalid type: integer `5`, expected a string"},
      {R"({"type":"result","entry":{"path":"a","size":0},"entry":{"path":"b","size":1}})",
       "duplicate field `entry`"},
      {R"({"type":"result","entry":{"path":5,"size":0}})", "invalid type: integer `5`, expected a string"},
      {R"({"entry":{"path":"a.png","output":"o.webp","size":10},"type":"result"})",
       "result a.png size=10 output=o.webp"},
      {R"({"type":"res\u0075lt","entry":{"path":"a","size":0}})", "result a size=0"},
      {"[]", "missing field `type` at line 1 column 2"},
      {"{}", "missing field `type` at line 1 column 2"},
      {R"({"Type":"result","entry":{"path":"a","size":0}})", "missing field `type` at line 1 column 47"},
      {R"({"type":"Result"})",
       "unknown variant `Result`, expected `result` or `finished` at line 1 column 16"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"type":["result"]})", "invalid type: sequence, expected variant identifier at line 1 column 8"},
      {R"([1])", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"({"type":"result","type":"result"})", "duplicate field `type` at line 1 column 23"},
      {"\"result\"",
       "invalid type: string \"result\", expected internally tagged enum Event at line 1 column 8"},
      {"null", "invalid type: null, expected internally tagged enum Event at line 1 column 4"},
      {R"({"cancelled":true,"type":"finished"} x)", "trailing characters at line 1 column 38"},
      {"{\"cancelled\":true,\"type\":\"finished\"}  \r\n", "finished error=none cancelled=1"},
      {"{\"cancelled\":true,\"type\":\"finished\"}\r", "finished error=none cancelled=1"},
      {R"({"type":"finished","cancelled":7} x)", "invalid type: integer `7`, expected a boolean"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\n", "EOF while parsing a value at line 1 column 0"},
      {"\r\n", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      // Members beside the tag are buffered, not skipped, so the list rules apply to them.
      {R"({"type":"finished","cancelled":true,"x":[1,]})", "trailing comma at line 1 column 44"},
      {R"({"type":"finished","cancelled":true,"x":1e400})", "number out of range at line 1 column 45"},
      {R"({"x":{"y":tru},"type":"finished"})", "expected ident at line 1 column 14"},
      {R"({"type":"x","entry":[)",
       "unknown variant `x`, expected `result` or `finished` at line 1 column 11"},
      {deep, "invalid type: sequence, expected a string"},  // a list entry whose path is a list
      {too_deep, "recursion limit exceeded at line 1 column 152"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(read_worker_event(c.line)), c.expected) << c.line;
}

// Unset texts are written as null and an empty outputs list as []. Backslashes and line breaks are
// escaped, so an event stays on one line whatever its error text holds.
TEST(WorkerEvent, WritingAndRoundTrip) {
  std::vector<Event> events = {
      Event{Event::Result{ResultEntry{.path = "a.png"}}},
      Event{Event::Result{ResultEntry{.path = "C:\\in\\b.png",
                                      .output = "out/b.webp",
                                      .size = 1234,
                                      .outputs = {"out/b.webp", "out/b.png"}}}},
      Event{Event::Result{ResultEntry{.path = "c.png", .error = "Filename conflict: c.webp"}}},
      Event{Event::Finished{}},
      Event{Event::Finished{.error = "line\nbreak", .cancelled = true}},
  };
  const char* texts[] = {
      R"({"type":"result","entry":{"path":"a.png","output":null,"size":0,"error":null,"outputs":[]}})",
      R"({"type":"result","entry":{"path":"C:\\in\\b.png","output":"out/b.webp","size":1234,"error":null,)"
      R"("outputs":["out/b.webp","out/b.png"]}})",
      R"({"type":"result","entry":{"path":"c.png","output":null,"size":0,"error":"Filename conflict: c.webp",)"
      R"("outputs":[]}})",
      R"({"type":"finished","error":null,"cancelled":false})",
      R"({"type":"finished","error":"line\nbreak","cancelled":true})",
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    std::string line;
    write_worker_event(line, events[i]);
    EXPECT_EQ(line, texts[i]);
    // The writer adds no line break of its own; the reader accepts one at the end.
    auto back = read_worker_event(line + "\n");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, events[i]);
  }
}

TEST(WorkerEvent, FinishedEventOnStandardOutput) {
  testing::internal::CaptureStdout();
  auto written = write_finished_event("Brak \"żądania\"");
  std::fflush(stdout);
  // Ends the capture before an assertion can leave the test, which would keep standard output
  // redirected.
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(written) << written.error();
  // The Polish letters go out as raw UTF-8; only the quotes are escaped, and no line break
  // follows.
  EXPECT_EQ(out, R"({"type":"finished","error":"Brak \"żądania\"","cancelled":false})");
}

std::string request_outcome(std::string_view line) {
  auto r = read_worker_request(line);
  return r ? "ok " + std::to_string(r->paths.size()) : r.error();
}

// A pipeline with no runtime member, 108 characters long; several expected columns below depend on
// that length.
constexpr std::string_view kPipeline =
    R"({"format":"png","quality":80,"maxWidth":1,"maxHeight":1,"resize":true,"crop":false,"output":"o","workers":1})";

// Missing members are noticed at the closing brace: the line with only a pipeline has 12
// characters before it and 108 in it, so the brace stands at column 121. Bad values and repeated
// keys are reported where they are met, so a quality of 300 comes before the missing format. In
// the array form both items are required, and a third counts as trailing characters. A byte that
// is not valid UTF-8 does not fail the line.
TEST(WorkerRequest, Reading) {
  std::string p(kPipeline);
  struct Case {
    std::string line;
    const char* expected;
  } cases[] = {
      {"{\"paths\":[\"a\",\"b\"],\"pipeline\":" + p + "}", "ok 2"},
      {"{\"pipeline\":" + p + ",\"paths\":[],\"note\":{\"x\":[1]}}\r\n", "ok 0"},
      {"[[\"a\"]," + p + "]", "ok 1"},
      {"{}", "missing field `paths` at line 1 column 2"},
      {"{\"pipeline\":" + p + "}", "missing field `paths` at line 1 column 121"},
      {R"({"paths":[]})", "missing field `pipeline` at line 1 column 12"},
      {R"({"paths":[],"paths":[1]})", "duplicate field `paths` at line 1 column 19"},
      {"{\"paths\":[],\"pipeline\":" + p + ",\"pipeline\":5}",
       "duplicate field `pipeline` at line 1 column 142"},
      {R"({"paths":["a",5]})", "invalid type: integer `5`, expected a string at line 1 column 15"},
      {R"({"paths":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 12"},
      {R"({"paths":[],"pipeline":{}})", "missing field `format` at line 1 column 25"},
      {R"({"paths":[],"pipeline":{"quality":300}})",
       "invalid value: integer `300`, expected u8 at line 1 column 37"},
      {"{\"paths\":[],\"pipeline\":" + p + "} x", "trailing characters at line 1 column 134"},
      {"5", "invalid type: integer `5`, expected struct Request at line 1 column 1"},
      {"true", "invalid type: boolean `true`, expected struct Request at line 1 column 4"},
      {"[[]]", "invalid length 1, expected struct Request with 2 elements at line 1 column 4"},
      {"[[]," + p + ",1]", "trailing characters at line 1 column 114"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"paths\":[\"\xFF\"],\"pipeline\":" + p + "}", "ok 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_outcome(c.line), c.expected) << c.line;
}

Request sample_request(std::size_t paths) {
  Request r;
  for (std::size_t i = 0; i < paths; ++i)
    r.paths.push_back("/home/ana/Zdjęcia/IMG_" + std::to_string(i) + ".jpg");
  r.pipeline.format = "webp";
  r.pipeline.quality = 82;
  r.pipeline.output = "/home/ana/out";
  // Present though all default, so the written pipeline carries a nested runtime object.
  r.pipeline.runtime = RuntimeOptions{};
  return r;
}

TEST(WorkerRequest, WritingAndRoundTrip) {
  Request r = sample_request(2);
  std::string line;
  write_worker_request(line, r);
  EXPECT_TRUE(line.starts_with(
      R"({"paths":["/home/ana/Zdjęcia/IMG_0.jpg","/home/ana/Zdjęcia/IMG_1.jpg"],"pipeline":{"format":"webp",)"))
      << line;
  // The three braces close runtime, pipeline and request, so metadata is the last member written.
  EXPECT_TRUE(line.ends_with(R"("metadata":"none"}}})")) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos);
  auto back = read_worker_request(line + "\n");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
}

// With 2000 paths of at least 28 bytes the line exceeds 56,000 bytes. The test needs the writer to
// hand it over in at least two pieces, since the stream takes the first and refuses from the
// second on.
TEST(WorkerRequest, FailedStreamReturnsItsErrorPartWay) {
  Request r = sample_request(2000);
  std::string whole;
  write_worker_request(whole, r);
  std::string received;
  int writes = 0;
  json::Stream closed_after_first = [&](std::string_view bytes) -> std::expected<void, std::string> {
    if (++writes > 1) return std::unexpected("Broken pipe (os error 32)");
    received.append(bytes);
    return {};
  };
  auto result = write_worker_request(closed_after_first, r);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Broken pipe (os error 32)");
  EXPECT_FALSE(received.empty());
  EXPECT_LT(received.size(), whole.size());
  // What got through before the failure is an exact prefix of the full line, neither reordered nor
  // altered.
  EXPECT_EQ(whole.compare(0, received.size(), received), 0);

  std::string streamed;
  json::Stream ok = [&](std::string_view bytes) -> std::expected<void, std::string> {
    streamed.append(bytes);
    return {};
  };
  ASSERT_TRUE(write_worker_request(ok, r));
  EXPECT_EQ(streamed, whole);
}

}  // namespace
}  // namespace velmora
