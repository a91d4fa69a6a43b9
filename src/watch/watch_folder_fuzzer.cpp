// Reads arbitrary JSON as a watch-folder list and as seen markers; whatever reads, and holds only
// pipelines that can be stored, must write and read back to an equal list.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/json/parse.h"
#include "src/watch/watch_folder.h"

namespace {

using namespace velmora;

// Aborts instead of returning an error, because libFuzzer reports an input as failing when the
// process dies on it.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "round trip failed: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse_value(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;

  // The same value goes to all three readers, since one value may suit several: an empty array
  // reads both as an empty list and as a default record. A refused read is no failure.
  if (auto list = watch::watch_folders_from_value(*value)) {
    bool storable = true;
    // One pipeline whose written form does not read back would fail the whole list, so such a list
    // skips the comparison.
    for (const watch::WatchFolder& f : *list)
      storable = storable && pipeline_from_value(pipeline_to_value(f.pipeline));
    if (storable) {
      auto text = json::to_text(watch::watch_folders_to_value(*list));
      auto reparsed = json::parse_value(text);
      // Has to hold before the value is dereferenced below.
      check(reparsed.has_value(), "written list parses");
      auto back = watch::watch_folders_from_value(*reparsed);
      check(back.has_value() && *back == *list, "list reads back equal");
    }
  }
  if (auto one = watch::watch_folder_from_value(*value)) {
    if (pipeline_from_value(pipeline_to_value(one->pipeline))) {
      // No text is made here, so this compares the value forms alone.
      auto back = watch::watch_folder_from_value(watch::watch_folder_to_value(*one));
      check(back.has_value() && *back == *one, "record reads back equal");
    }
  }
  if (auto markers = watch::seen_markers_from_value(*value)) {
    auto back = watch::seen_markers_from_value(watch::seen_markers_to_value(*markers));
    check(back.has_value() && *back == *markers, "markers read back equal");
  }
  return 0;
}
