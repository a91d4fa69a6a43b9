#pragma once
// Where the back end's events go: the window's page, the command test driver, or a test's recorder.

#include <functional>
#include <string_view>

namespace velmora {

// Called with an event name ("job-started", "image-result", ...) and its payload as compact JSON
// text. Implementations accept calls from any thread; an empty sink drops events.
using EventSink = std::function<void(std::string_view event, std::string_view payload_json)>;

}  // namespace velmora
