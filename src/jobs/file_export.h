#pragma once
// What the per-file task asks of the image engine: one source file through one pipeline copy.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/engine/export.h"
#include "core/model/pipeline.h"
#include "src/jobs/messages.h"

namespace velmora::jobs {

using FileExport = engine::ExportOutcome;

// The engine's per-file export; an empty error text is a failure that carries no text. Called on
// several threads at once, each with its own pipeline.
using ProcessImageFile =
    std::function<std::expected<FileExport, std::string>(const std::string& path, const Pipeline& pipeline)>;

}  // namespace velmora::jobs
