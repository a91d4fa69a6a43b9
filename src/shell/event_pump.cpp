#include "src/shell/event_pump.h"

#include "core/log/log.h"
#include "src/shell/js_text.h"
#include "src/shell/main_thread.h"

namespace velmora::shell {
namespace {
constexpr std::size_t kMaxScriptBytes = 4 << 20;
}

EventSink EventPump::sink() {
  std::weak_ptr<EventPump> weak = weak_from_this();
  return [weak](std::string_view event, std::string_view payload) {
    if (auto pump = weak.lock()) pump->push(event, payload);
  };
}

void EventPump::push(std::string_view event, std::string_view payload_json) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (queue_.size() >= kMaxQueued) {
    queue_.pop_front();
    if (!overflow_logged_) {
      overflow_logged_ = true;
      log::write(log::Level::Warn, "velmora::shell", "page is not listening; dropping its oldest events");
    }
  }
  queue_.emplace_back(std::string(event), std::string(payload_json));
  schedule_locked();
}

void EventPump::schedule_locked() {
  if (!ready_ || scheduled_ || closed_ || queue_.empty()) return;
  scheduled_ = true;
  // Never inline: the caller holds the lock, and may itself be on the main loop.
  post_to_main([self = shared_from_this()] { self->flush(); });
}

void EventPump::set_ready() {
  std::lock_guard lock(mu_);
  ready_ = true;
  overflow_logged_ = false;
  schedule_locked();
}

void EventPump::reset() {
  std::lock_guard lock(mu_);
  ready_ = false;
}

void EventPump::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  queue_.clear();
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

void EventPump::flush() {
  for (;;) {
    std::deque<std::pair<std::string, std::string>> batch;
    {
      std::lock_guard lock(mu_);
      if (!ready_ || closed_ || queue_.empty()) {
        scheduled_ = false;
        return;
      }
      std::size_t bytes = 0;
      while (!queue_.empty() && (batch.empty() || bytes + queue_.front().second.size() < kMaxScriptBytes)) {
        bytes += queue_.front().first.size() + queue_.front().second.size() + 8;
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    deliver_(batch_script(batch));
  }
}

}  // namespace velmora::shell
