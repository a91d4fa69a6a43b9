#pragma once
// Carries the back end's events to the page: accepts them from any thread, queues them until the
// page says it is ready, and delivers them in batches on the main loop, at most one a frame.

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/platform/event_sink.h"

namespace velmora::shell {

// How often the pump delivers, in microseconds of the monotonic clock.
struct PumpTiming {
  std::int64_t frame_us = 33'000;  // one script a frame at most, however fast events come
  // Events whose latest alone matters (progress): one of each name so often at most.
  std::int64_t latest_only_us = 250'000;
};

class EventPump : public std::enable_shared_from_this<EventPump> {
 public:
  // Microseconds of a monotonic clock.
  using Clock = std::function<std::int64_t()>;
  // Runs the task on the main loop once `delay_us` have passed.
  using Timer = std::function<void(std::int64_t delay_us, std::function<void()> task)>;

  // `deliver` runs on the main loop with one script that hands a batch to the page. Without a
  // clock and a timer, the monotonic clock and the main loop's timeouts.
  explicit EventPump(std::function<void(std::string script)> deliver, PumpTiming timing = {},
                     Clock clock = {}, Timer timer = {});

  // A sink for the back end; it keeps the pump alive.
  EventSink sink();

  // Queues one event. An event whose latest alone matters takes the place of its name's event that
  // still waits (the newer one goes last, as it came).
  void push(std::string_view event, std::string_view payload_json);

  // The page has subscribed: deliver what waits and everything after it. Main loop only.
  void set_ready();
  // A new document is loading: queue again until it is ready. Main loop only.
  void reset();
  // No more deliveries (the window is gone).
  void close();

  // Whether only the latest event of this name matters to the page.
  static bool latest_only(std::string_view event);

  // The script that delivers one batch (exposed for tests).
  static std::string batch_script(const std::deque<std::pair<std::string, std::string>>& batch);

  static constexpr std::size_t kMaxQueued = 10000;

 private:
  using Queue = std::list<std::pair<std::string, std::string>>;

  // Asks for a flush at `at_us` at the soonest, and a frame after the last.
  void schedule_locked(std::int64_t at_us);
  void flush(std::uint64_t generation);
  void erase_locked(Queue::iterator it);

  std::function<void(std::string)> deliver_;
  const PumpTiming timing_;
  Clock clock_;
  Timer timer_;
  std::mutex mu_;
  Queue queue_;
  std::map<std::string, Queue::iterator, std::less<>> waiting_latest_;  // a latest-only name's event
  std::map<std::string, std::int64_t, std::less<>> latest_sent_us_;     // when its name was delivered
  std::int64_t last_flush_us_ = 0;
  bool flushed_once_ = false;
  bool ready_ = false;
  bool scheduled_ = false;
  std::int64_t scheduled_at_us_ = 0;
  std::uint64_t generation_ = 0;  // a flush asked for before the last request is not the one due
  bool closed_ = false;
  bool overflow_logged_ = false;
};

}  // namespace velmora::shell
