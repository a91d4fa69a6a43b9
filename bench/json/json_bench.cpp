// Reading and writing a worker request line (1,000 paths and a full pipeline), side by side with
// nlohmann::json parse and dump of the same bytes. Throughput is reported as bytes per second.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/json/parse.h"
#include "core/model/request.h"

namespace {

using namespace velmora;

// Each call gives the same request, which BM_WriteRequest relies on when it compares its output
// with request_line(). The Polish names are UTF-8 bytes written as escapes, and a literal is split
// wherever the next letter is also a hex digit: unsplit, the c of "cia" would be read as part of
// the escape \x99.
Request make_request() {
  Request r;
  // The paths cycle through 14 folders and every third one is a .jpeg: i = 15 gives folder number
  // 1 and IMG_10015.jpeg. Counting from 10000 keeps the number five digits wide up to the last,
  // 10999.
  for (int i = 0; i < 1000; ++i) {
    r.paths.push_back(
        "/home/ana/Zdj\xC4\x99"
        "cia/Wakacje 2026/dzie\xC5\x84 " +
        std::to_string(i % 14) + "/IMG_" + std::to_string(10000 + i) + (i % 3 == 0 ? ".jpeg" : ".png"));
  }
  Pipeline& p = r.pipeline;
  p.format = "webp";
  p.quality = 82;
  p.maxWidth = 1920;
  p.maxHeight = 1080;
  p.resize = true;
  p.output =
      "/home/ana/Zdj\xC4\x99"
      "cia/eksport";
  p.workers = 8;
  p.operationOrder = {"resize", "crop", "convert"};
  p.outputFormats = {"webp", "jpeg"};
  // The quotes inside this path have to be escaped in JSON, so reading and writing both meet
  // escapes.
  p.watermarkPath = "/home/ana/logo \"studio\".png";
  p.filename = "{name}_{counter}_{date}";
  p.presetName =
      "Sie\xC4\x87 spo\xC5\x82"
      "eczno\xC5\x9B"
      "ciowa";
  p.contrast = 0.12f;
  p.aiOpacity = 0.7f;
  p.gamma = 1.1f;
  p.targetBytes = 250000;
  RuntimeOptions o;
  o.inputRoot =
      "/home/ana/Zdj\xC4\x99"
      "cia";
  o.watchId = "f3c1a0de-7d2e-4b59-9a57-1c6a1d4b2e90";
  o.cpuThreads = 6;
  o.cpuLimit = 80;
  p.runtime = o;
  return r;
}

// The line is built on the first call and kept. The benchmarks call this before their loops, so
// building it is not timed and they all work on the same bytes.
const std::string& request_line() {
  static const std::string line = [] {
    std::string s;
    write_worker_request(s, make_request());
    return s;
  }();
  return line;
}

void BM_ReadRequest(benchmark::State& state) {
  const std::string& line = request_line();
  for (auto _ : state) {
    auto r = read_worker_request(line);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& line = request_line();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(line);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void BM_WriteRequest(benchmark::State& state) {
  const Request request = make_request();
  const std::size_t bytes = request_line().size();
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the string's buffer in practice, so later passes write into memory that is
    // already there, while dump() below returns a new string on each pass.
    out.clear();
    write_worker_request(out, request);
    benchmark::DoNotOptimize(out.data());
  }
  // Checks the text of the last pass, outside the timed loop.
  if (out != request_line()) state.SkipWithError("output differs");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_NlohmannDump(benchmark::State& state) {
  const auto j = nlohmann::json::parse(request_line());
  // The rate counts the bytes of the request line, not of what dump() returns, so that it compares
  // with BM_WriteRequest even if the two texts differ in length.
  const std::size_t bytes = request_line().size();
  for (auto _ : state) {
    std::string out = j.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The value route, for comparison: parse into a tree, print it back.
void BM_ParseValue(benchmark::State& state) {
  const std::string& line = request_line();
  for (auto _ : state) {
    auto v = json::parse_value(line);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void BM_PrintValue(benchmark::State& state) {
  // Parsed once before the loop, so that only the printing is timed.
  const json::Value v = *json::parse_value(request_line());
  const std::size_t bytes = request_line().size();
  for (auto _ : state) {
    std::string out = json::to_text(v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_ReadRequest);
BENCHMARK(BM_NlohmannParse);
BENCHMARK(BM_WriteRequest);
BENCHMARK(BM_NlohmannDump);
BENCHMARK(BM_ParseValue);
BENCHMARK(BM_PrintValue);

}  // namespace
