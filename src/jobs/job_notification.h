#pragma once
// The desktop notification at the end of a job, gated by the preferences.

#include "core/platform/desktop.h"
#include "src/storage/storage.h"

namespace velmora::jobs {

// Title "Velmora"; shown unless completionNotifications (errorNotifications when `failed`) is
// exactly false; the sound "message-new-instant" only when notificationSound is exactly true.
void notify_job_finished(storage::Storage& storage, const Desktop& desktop, bool failed);

}  // namespace velmora::jobs
