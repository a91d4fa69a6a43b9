/*
 * Reads the preferences afresh at each call, stops if the switch for this outcome is off, and
 * otherwise hands one notification to the desktop, provided it has a handler.
 */
#include "src/jobs/job_notification.h"

#include "src/jobs/messages.h"
#include "src/storage/runtime_preferences.h"

namespace velmora::jobs {

void notify_job_finished(storage::Storage& storage, const Desktop& desktop, bool failed) {
  json::Value preferences = storage::load_preferences(storage);
  const json::Value* gate = preferences.find(failed ? "errorNotifications" : "completionNotifications");
  // A missing key or a value of another type, such as the text "false", does not silence the
  // notice.
  if (gate != nullptr && gate->is_bool() && !gate->as_bool()) return;
  DesktopNotification notification{std::string(kNotificationTitle),
                                   std::string(failed ? kFinishedWithErrors : kFinished), std::nullopt};
  const json::Value* sound = preferences.find("notificationSound");
  if (sound != nullptr && sound->is_bool() && sound->as_bool()) notification.sound = "message-new-instant";
  if (desktop.notify) desktop.notify(std::move(notification));
}

}  // namespace velmora::jobs
