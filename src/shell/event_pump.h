#pragma once
// Carries the back end's events to the page: accepts them from any thread, queues them until the
// page says it is ready, and delivers them in batches on the main loop.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/platform/event_sink.h"

namespace velmora::shell {

class EventPump : public std::enable_shared_from_this<EventPump> {
 public:
  // `deliver` runs on the main loop with one script that hands a batch to the page.
  explicit EventPump(std::function<void(std::string script)> deliver) : deliver_(std::move(deliver)) {}

  // A sink for the back end; it keeps the pump alive.
  EventSink sink();

  void push(std::string_view event, std::string_view payload_json);

  // The page has subscribed: deliver what waits and everything after it. Main loop only.
  void set_ready();
  // A new document is loading: queue again until it is ready. Main loop only.
  void reset();
  // No more deliveries (the window is gone).
  void close();

  // The script that delivers one batch (exposed for tests).
  static std::string batch_script(const std::deque<std::pair<std::string, std::string>>& batch);

  static constexpr std::size_t kMaxQueued = 10000;

 private:
  void schedule_locked();
  void flush();

  std::function<void(std::string)> deliver_;
  std::mutex mu_;
  std::deque<std::pair<std::string, std::string>> queue_;
  bool ready_ = false;
  bool scheduled_ = false;
  bool closed_ = false;
  bool overflow_logged_ = false;
};

}  // namespace velmora::shell
