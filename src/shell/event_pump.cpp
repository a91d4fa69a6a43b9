/*
 * Queues events under a mutex and hands them to the page in batches, one script per flush. push()
 * and set_ready() ask schedule_locked() for a timer; when it fires, flush() cuts a batch from the
 * queue and schedules whatever remains. Events pushed before set_ready() or after reset() wait in
 * the queue, while close() discards them for good.
 */
#include "src/shell/event_pump.h"

#include <glib.h>

#include <algorithm>
#include <iterator>

#include "core/log/log.h"
#include "src/shell/js_text.h"
#include "src/shell/main_thread.h"

namespace velmora::shell {
namespace {

constexpr std::size_t kMaxScriptBytes = 4 << 20;

}  // namespace

EventPump::EventPump(std::function<void(std::string script)> deliver, PumpTiming timing, Clock clock,
                     Timer timer)
    : deliver_(std::move(deliver)),
      timing_(timing),
      clock_(clock ? std::move(clock) : Clock(g_get_monotonic_time)),
      timer_(timer ? std::move(timer) : Timer(post_to_main_after)) {}

EventSink EventPump::sink() {
  // A sink does not keep the pump alive; once the pump is gone, its events are dropped. The pump
  // must be owned by a shared_ptr for this to work.
  std::weak_ptr<EventPump> weak = weak_from_this();
  return [weak](std::string_view event, std::string_view payload) {
    if (auto pump = weak.lock()) pump->push(event, payload);
  };
}

bool EventPump::latest_only(std::string_view event) {
  return event == "update-progress";
}

void EventPump::erase_locked(Queue::iterator it) {
  // waiting_latest_ holds iterators into queue_, so the entry goes before its element; a later
  // push would otherwise erase through a dangling one.
  if (auto w = waiting_latest_.find(it->first); w != waiting_latest_.end() && w->second == it) {
    waiting_latest_.erase(w);
  }
  queue_.erase(it);
}

void EventPump::push(std::string_view event, std::string_view payload_json) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (latest_only(event)) {
    // The newer event joins at the back, not in the old one's place: progress 10, A, progress 20
    // leaves A, progress 20.
    if (auto w = waiting_latest_.find(event); w != waiting_latest_.end()) erase_locked(w->second);
  }
  if (queue_.size() >= kMaxQueued) {
    erase_locked(queue_.begin());
    if (!overflow_logged_) {
      overflow_logged_ = true;
      log::write(log::Level::Warn, "velmora::shell", "page is not listening; dropping its oldest events");
    }
  }
  queue_.emplace_back(std::string(event), std::string(payload_json));
  if (latest_only(event)) waiting_latest_.insert_or_assign(std::string(event), std::prev(queue_.end()));
  schedule_locked(0);
}

void EventPump::schedule_locked(std::int64_t at_us) {
  if (!ready_ || closed_ || queue_.empty()) return;
  // Keeps batches a frame apart: with a last flush at 1000000 and a frame_us of 16000, a request
  // for 0 becomes 1016000.
  if (flushed_once_) at_us = std::max(at_us, last_flush_us_ + timing_.frame_us);
  // A timer due no later serves this request too. Otherwise a new one is set, and the old one
  // still fires but fails the generation check in flush().
  if (scheduled_ && scheduled_at_us_ <= at_us) return;
  scheduled_ = true;
  scheduled_at_us_ = at_us;
  const std::uint64_t generation = ++generation_;
  // Never inline: the caller holds the lock, and may itself be on the main loop.
  timer_(at_us - clock_(), [self = shared_from_this(), generation] { self->flush(generation); });
}

void EventPump::set_ready() {
  std::lock_guard lock(mu_);
  ready_ = true;
  overflow_logged_ = false;
  schedule_locked(0);
}

void EventPump::reset() {
  std::lock_guard lock(mu_);
  // A pending timer is left alone; unless set_ready() comes first, it finds ready_ false and sends
  // nothing.
  ready_ = false;
}

void EventPump::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  queue_.clear();
  waiting_latest_.clear();
}

std::string EventPump::batch_script(const std::deque<std::pair<std::string, std::string>>& batch) {
  std::string script = "window.__velmoraEvents&&window.__velmoraEvents([";
  bool first = true;
  for (const auto& [name, payload] : batch) {
    if (!first) script += ',';
    first = false;
    script += '[';
    script += js_string_literal(name);
    script += ',';
    script += js_string_literal(payload);
    script += ']';
  }
  script += "]);";
  return script;
}

void EventPump::flush(std::uint64_t generation) {
  std::deque<std::pair<std::string, std::string>> batch;
  {
    std::lock_guard lock(mu_);
    if (generation != generation_) return;
    scheduled_ = false;
    if (!ready_ || closed_ || queue_.empty()) return;
    const std::int64_t now = clock_();
    // Progress delivered a moment ago waits for its next turn, but only at the end of the queue:
    // held back before another event, it would reach the page after it.
    auto held = queue_.end();
    std::int64_t due = 0;
    // Walks back over progress whose last delivery is too recent. With latest_only_us at 200, now
    // at 1000 and progress last sent at 900, a queue of A, progress sends A and sets due to 1100.
    while (held != queue_.begin()) {
      auto last = std::prev(held);
      if (!latest_only(last->first)) break;
      auto sent = latest_sent_us_.find(last->first);
      if (sent == latest_sent_us_.end() || now - sent->second >= timing_.latest_only_us) break;
      due = due == 0 ? sent->second + timing_.latest_only_us
                     : std::min(due, sent->second + timing_.latest_only_us);
      held = last;
    }
    std::size_t bytes = 0;
    // The first event goes out whatever its size, or a payload over the limit would block the
    // queue forever. Sizes are counted before escaping, so the script can come out longer.
    while (queue_.begin() != held &&
           (batch.empty() || bytes + queue_.front().second.size() < kMaxScriptBytes)) {
      auto front = queue_.begin();
      bytes += front->first.size() + front->second.size() + 8;
      if (latest_only(front->first)) {
        waiting_latest_.erase(front->first);  // it is the waiting one: a newer would have replaced it
        latest_sent_us_.insert_or_assign(front->first, now);
      }
      batch.push_back(std::move(*front));
      queue_.pop_front();
    }
    if (!batch.empty()) {
      last_flush_us_ = now;
      flushed_once_ = true;
    }
    // What is left: more than one script holds (next frame), or progress held back until its turn.
    schedule_locked(queue_.begin() != held ? 0 : due);
  }
  // Called after the lock is released, so deliver_ may call back into the pump without a deadlock.
  if (!batch.empty()) deliver_(batch_script(batch));
}

}  // namespace velmora::shell
