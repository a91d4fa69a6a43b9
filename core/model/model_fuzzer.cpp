// Reads arbitrary input with every text and byte reader; whatever reads must write and read back
// to an equal record (a pipeline whose floats are not all finite cannot, by design).

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json/parse.h"
#include "core/model/event.h"
#include "core/model/image_details.h"
#include "core/model/pipeline.h"
#include "core/model/request.h"

namespace {

using namespace velmora;

// Aborting is what makes libFuzzer record the input as a crash; a plain return would hide the
// failure.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "round trip failed: %s\n", what);
    std::abort();
  }
}

// Names each f32 field of the pipeline's field table. A float field added there belongs here too,
// or a non-finite value in it would be reported as a failed round trip.
bool floats_finite(const Pipeline& p) {
  for (float f :
       {p.contrast, p.sharpen, p.watermarkOpacity, p.watermarkX, p.watermarkY, p.watermarkScale, p.aiX, p.aiY,
        p.aiScale, p.aiOpacity, p.cropRatio, p.cropX, p.cropY, p.gamma, p.saturation, p.exposure}) {
    if (!std::isfinite(f)) return false;
  }
  return true;
}

std::string text_of(const Pipeline& p) {
  std::string out;
  json::JsonWriter w(out);
  write_pipeline_text(w, p);
  return out;
}

void pipeline_round_trips(const Pipeline& p) {
  std::string text = text_of(p);
  auto back = read_pipeline_bytes(text);
  json::Value value = pipeline_to_value(p);
  auto from_value = pipeline_from_value_ref(value);
  // With a non-finite float, both the text and the value route must refuse to read back.
  if (!floats_finite(p)) {
    check(!back && !from_value, "a non-finite float reads back");
    return;
  }
  // The text is compared as well as the record because the floats 0.0 and -0.0 compare equal.
  check(back && *back == p && text_of(*back) == text, "pipeline text route");
  check(from_value && text_of(*from_value) == text, "pipeline value route");
  auto stored = json::parse_value(json::to_text(value));
  check(stored && *stored == value, "pipeline value printed and parsed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without this, data[0] would be read out of bounds and size - 1 would wrap around.
  if (size == 0) return 0;
  std::string_view doc(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The first byte picks the reader and the rest is its input: a byte of 7 gives 7 % 5 = 2, the
  // event reader.
  switch (data[0] % 5) {
    case 0: {
      auto p = read_pipeline_bytes(doc);
      if (p) pipeline_round_trips(*p);
      break;
    }
    case 1: {
      auto r = read_worker_request(doc);
      if (!r) break;
      std::string line;
      write_worker_request(line, *r);
      auto back = read_worker_request(line);
      // Checked both ways: the line must read back when the floats are finite and must be refused
      // when they are not.
      check(back.has_value() == floats_finite(r->pipeline), "request reads back");
      if (back) check(*back == *r, "request equal");
      break;
    }
    case 2: {
      auto e = read_worker_event(doc);
      if (!e) break;
      std::string line;
      write_worker_event(line, *e);
      auto back = read_worker_event(line);
      check(back && *back == *e, "event");
      break;
    }
    case 3: {
      auto d = read_image_details(doc);
      if (!d) break;
      std::string text;
      write_image_details(*d, text);
      auto back = read_image_details(text);
      check(back && *back == *d, "image details");
      break;
    }
    case 4: {
      auto v = json::parse_value(doc, json::Input::kBytes);
      if (!v) break;
      auto back = json::parse_value(json::to_text(*v), json::Input::kBytes);
      check(back && *back == *v, "value");
      // Most JSON values are no pipeline, so a refusal here is an ordinary outcome.
      auto as_pipeline = pipeline_from_value_ref(*v);
      if (as_pipeline) pipeline_round_trips(*as_pipeline);
      break;
    }
  }
  return 0;
}
