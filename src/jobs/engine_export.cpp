#include "src/jobs/engine_export.h"

namespace velmora::jobs {

// TODO(jobs): call the engine's process_image_file once the export half of the engine is in.
ProcessImageFile engine_image_export() {
  return [](const std::string&, const Pipeline&) -> std::expected<FileExport, std::string> {
    return std::unexpected(std::string("Image export is not available in this build"));
  };
}

}  // namespace velmora::jobs
