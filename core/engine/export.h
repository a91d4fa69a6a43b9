#pragma once
// The per-file export: one source file and one Pipeline to one output file per requested format,
// each placed safely (placement.h), with the source deleted at the end when the pipeline asks.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/placement.h"
#include "core/model/pipeline.h"

namespace velmora::engine {

// What process_image_file produced; the worker copies it into the file's ResultEntry.
struct ExportOutcome {
  std::string output;                // the first output file
  std::uint64_t size = 0;            // all output files together
  std::vector<std::string> outputs;  // every output file, in the order written
};

// The caller has replaced "{counter}" and "{date}" in filename, set workers and prepared the output
// folder. With outputFormats each listed format is exported in turn ("Multiple formats require
// conversion", "Invalid output formats", and "…; completed outputs: …" when one fails).
std::expected<ExportOutcome, std::string> process_image_file(const std::string& source_path,
                                                             const Pipeline& pipeline);

// The source's removal after an export run with deleteOriginal off whose caller removes the
// sources itself, a group at a time: the same checks and texts as the export's own removal, and
// with the outputs' folder already synced. The removal is noted in the source's folder
// (platform::note_folder_change), whose sync is the caller's, before the file counts as done.
std::expected<void, std::string> remove_exported_source(const std::string& source_path,
                                                        const Pipeline& pipeline,
                                                        const ExportOutcome& outcome);

// The text of a removal that failed for `reason` (remove_exported_source's, or its folder's sync).
std::string source_not_removed(const Pipeline& pipeline, const ExportOutcome& outcome,
                               std::string_view reason);

// Whether the source of a file exported with `pipeline` is removed once its outputs stand.
bool removes_source(const Pipeline& pipeline);

// The folder that holds `path`'s name.
std::string folder_of(const std::string& path);

// One source to one output file.
std::expected<PlacedOutput, std::string> export_image(const std::string& source_path,
                                                      const Pipeline& pipeline);

// A copy whose format and quality are final: the pipeline's own with convert on (and lossless mode
// off), else the source's format (from content, else extension) at quality 90, or lossless
// (kWebPLosslessQuality) for a lossless WebP source.
std::expected<Pipeline, std::string> resolve_output_format(const std::string& source_path,
                                                           const Pipeline& pipeline);

// The deepest folder that holds every path (compared component by component), or nothing.
std::optional<std::string> common_parent_dir(const std::vector<std::string>& paths);

// The UTC date as YYYY-MM-DD, for the "{date}" name token; before 1970 gives 1970-01-01.
std::string today_date();
std::string utc_date(std::chrono::system_clock::time_point when);

}  // namespace velmora::engine
