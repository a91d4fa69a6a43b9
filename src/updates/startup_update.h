#pragma once
// The update task of each window start: check, announce, download when allowed, and install a
// release that the user chose to install at the next start. Every failure is silent.

#include "src/updates/update_context.h"

namespace velmora::updates {

void startup_update_check(const UpdateContext& app, Updates& updates);

}  // namespace velmora::updates
