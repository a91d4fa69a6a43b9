#pragma once
// The image engine's per-file export as the worker calls it.

#include "src/jobs/file_export.h"

namespace velmora::jobs {

ProcessImageFile engine_image_export();

}  // namespace velmora::jobs
