/*
 * Wraps the engine's process_image_file in the callable type the worker takes.
 */
#include "src/jobs/engine_export.h"

namespace velmora::jobs {

ProcessImageFile engine_image_export() {
  return engine::process_image_file;
}

}  // namespace velmora::jobs
