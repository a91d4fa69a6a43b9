/*
 * Turns one source image and one pipeline into placed output files, and removes the source when
 * the pipeline asks. process_image_file is the entry: it runs export_image once, or once per
 * listed format on a copy of the pipeline with deletion off. Each run settles the format, renders
 * or optimizes, expands the name and places the result through a temporary file. Removal comes
 * last, after the output folder is synced and source_removal_allowed agrees. A caller that removes
 * sources itself uses remove_exported_source instead, which ends in the same checks. When a job is
 * current, its JobOutputs decides whether outputs still stand.
 */
#include "core/engine/export.h"

#include <algorithm>
#include <climits>
#include <filesystem>

#include "core/base/status_macros.h"
#include "core/engine/codecs/byte_source.h"
#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/codecs/webp_lossless.h"
#include "core/engine/job_outputs.h"
#include "core/engine/lossless.h"
#include "core/engine/messages.h"
#include "core/engine/naming.h"
#include "core/engine/removal_gate.h"
#include "core/engine/render.h"
#include "core/engine/target_size.h"
#include "core/platform/file_names.h"
#include "core/platform/file_status.h"
#include "core/platform/folder_changes.h"
#include "core/platform/os_error.h"

namespace velmora::engine {

namespace {

// A pipeline without runtime settings counts as not skipping, so deleteOriginal takes effect for
// it.
bool collision_is_skip(const Pipeline& pipeline) {
  return pipeline.runtime && pipeline.runtime->collision == "skip";
}

std::expected<std::string, std::string> canonical_text(const std::string& path) {
  auto resolved = platform::canonical_path(path);
  if (!resolved) return std::unexpected(platform::os_error_text(resolved.error()));
  return std::move(*resolved);
}

// Whether the file placed under `path` is still there: the job's own if it placed it, else any
// file.
bool output_stands(const std::string& path) {
  if (JobOutputs* job = current_job_outputs()) return job->output_stands(path);
  return platform::file_status(path).has_value();
}

// Removes the source, which its job then no longer protects, and notes the change in its
// folder; with `sync`, the folder is synced so that the removal is durable before the file is done.
std::expected<void, int> remove_source(const std::string& source_path, bool sync) {
  // Read before the removal, because the id that forget_source needs can no longer be looked up
  // once the name is gone. If the status can't be read, the removal is still tried and the job is
  // told nothing.
  const auto source = platform::file_status(source_path);
  VELMORA_RETURN_IF_ERROR(platform::remove_file(source_path));
  if (JobOutputs* job = current_job_outputs(); job != nullptr && source) job->forget_source(source->id);
  // The note's own result is dropped: the source is already gone, and the caller is the one that
  // syncs the folder.
  if (!sync) {
    (void)platform::note_folder_change(folder_of(source_path));
    return {};
  }
  return platform::sync_folder_change(folder_of(source_path));
}

// Refuses to delete the source when it is also the output. Comparing canonical paths catches
// symbolic links and different spellings; same_file is asked as well, since two canonical paths
// can still name one file through a hard link. The check that the output stands comes last, right
// before the removal.
std::expected<void, std::string> remove_original(const std::string& source_path, const std::string& output,
                                                 bool sync = true) {
  VELMORA_TRY(auto source, canonical_text(source_path));
  VELMORA_TRY(auto placed, canonical_text(output));
  if (source == placed || same_file(source_path, output))
    return std::unexpected(std::string(kRefuseToDeleteOutput));
  if (!output_stands(output)) return std::unexpected(original_not_removed(output, kOutputNoLongerStands));
  if (auto removed = remove_source(source_path, sync); !removed) {
    return std::unexpected(original_not_removed(output, platform::os_error_text(removed.error())));
  }
  return {};
}

// Checks every output before touching the source, so one missing output keeps the source, whatever
// its position in the list.
std::expected<void, std::string> remove_original_of_formats(const std::string& source_path,
                                                            const std::vector<std::string>& outputs,
                                                            bool sync = true) {
  for (const std::string& output : outputs) {
    if (!output_stands(output)) return std::unexpected(outputs_saved_original_retained(output_gone(output)));
  }
  if (auto removed = remove_source(source_path, sync); !removed)
    return std::unexpected(outputs_saved_original_retained(platform::os_error_text(removed.error())));
  return {};
}

// The names placed in the output folder are durable before their source may go.
std::expected<void, std::string> sync_outputs_folder(const Pipeline& pipeline) {
  if (auto synced = platform::sync_folder_change(output_folder(pipeline)); !synced)
    return std::unexpected(platform::os_error_text(synced.error()));
  return {};
}

// Accepts at most four formats, each one known to output_codec_from_format and none listed twice.
// An empty list would pass too, but process_image_file handles that case before it calls this.
bool valid_output_formats(const std::vector<std::string>& formats) {
  if (formats.size() >= 5) return false;
  for (std::size_t i = 0; i < formats.size(); ++i) {
    if (!output_codec_from_format(formats[i])) return false;
    // Searches only the entries before i, so "not found" is begin() + i and not end(). For png,
    // jpeg, png the check fails at i = 2, where the search stops at index 0.
    if (std::find(formats.begin(), formats.begin() + i, formats[i]) != formats.begin() + i) return false;
  }
  return true;
}

// Compares whole components, so /a/b is a prefix of /a/b/c but not of /a/bc, which a plain string
// comparison would accept. An empty prefix matches every path.
bool has_prefix(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  auto p = path.begin();
  for (const auto& part : prefix) {
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

}  // namespace

// Works on the text alone and never asks the file system: "a.png" gives ".", "/a.png" gives "/"
// and "/x/a.png" gives "/x". The result is never empty for a path that starts with a slash.
std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool removes_source(const Pipeline& pipeline) {
  return pipeline.deleteOriginal && !collision_is_skip(pipeline);
}

std::expected<void, std::string> remove_exported_source(const std::string& source_path,
                                                        const Pipeline& pipeline,
                                                        const ExportOutcome& outcome) {
  // The choice depends on outputFormats and not on the number of outputs: a list with one format
  // takes the multi-format path here, as it does in process_image_file. The false leaves the sync
  // of the source's folder to the caller.
  if (pipeline.outputFormats.empty()) return remove_original(source_path, outcome.output, false);
  return remove_original_of_formats(source_path, outcome.outputs, false);
}

std::string source_not_removed(const Pipeline& pipeline, const ExportOutcome& outcome,
                               std::string_view reason) {
  // Chooses by the same test as remove_exported_source, so the text fits the kind of export that
  // was run.
  if (pipeline.outputFormats.empty()) return original_not_removed(outcome.output, reason);
  return outputs_saved_original_retained(reason);
}

std::expected<Pipeline, std::string> resolve_output_format(const std::string& source_path,
                                                           const Pipeline& pipeline) {
  Pipeline copy = pipeline;
  // With conversion on and lossless mode off the source isn't opened at all, so an unreadable
  // source shows up only in a later step.
  if (copy.convert && !copy.losslessOptimize) return copy;
  VELMORA_TRY(auto input, open_image_file(source_path));
  VELMORA_RETURN_IF_ERROR(detect_format(input));
  // Replaces the pipeline's own quality, and must come before the switch, where a lossless WebP
  // overrides it again.
  copy.quality = 90;
  // An undetected format is treated as GIF, which has no case below and so ends in the
  // unsupported-format error.
  switch (input.format.value_or(ImageFormat::Gif)) {
    case ImageFormat::Png: copy.format = "png"; break;
    case ImageFormat::Jpeg: copy.format = "jpeg"; break;
    case ImageFormat::WebP: {
      copy.format = "webp";
      // A lossless WebP stays lossless, as a PNG does.
      VELMORA_TRY(const bool lossless, webp_is_lossless(input.source));
      if (lossless) copy.quality = kWebPLosslessQuality;
      break;
    }
    case ImageFormat::Tiff: copy.format = "tiff"; break;
    default: return std::unexpected(std::string(kUnsupportedSourceFormat));
  }
  return copy;
}

std::expected<PlacedOutput, std::string> export_image(const std::string& source_path,
                                                      const Pipeline& pipeline) {
  VELMORA_TRY(const Pipeline& work, resolve_output_format(source_path, pipeline));

  OutputContent content;
  // These limits stay in use only for lossless mode, which renders nothing here; both other
  // branches replace them with the real output size.
  std::uint32_t width = work.maxWidth;
  std::uint32_t height = work.maxHeight;
  // A TIFF of a JPEG that the operations leave row by row is written as its rows are decoded, so
  // that neither the whole image nor the whole file is held.
  std::optional<ImageRows> rows;
  if (!work.losslessOptimize && work.format == "tiff" && work.targetBytes == 0)
    rows = render_image_rows(source_path, work);
  if (work.losslessOptimize) {
    VELMORA_TRY(content, optimize_lossless(source_path, work));
  } else if (rows) {
    width = rows->width;
    height = rows->height;
    content = std::move(*rows);
  } else {
    VELMORA_TRY(auto image, render_image(source_path, work));
    width = image.width;
    height = image.height;
    content = std::move(image);
  }
  // The name can be expanded only now, because the template receives the final width and height.
  VELMORA_TRY(auto name, expand_name_template(source_path, work, width, height, work.losslessOptimize));
  VELMORA_TRY(const auto codec, output_codec_from_format(work.format));

  VELMORA_TRY(auto temp, create_temp_file(work.output, name));
  auto placed = write_output(content, temp, source_path, work, codec, name);
  // Runs before the placement result is looked at, so that a failed write also clears its
  // temporary file. When both steps fail, the placement error is the one returned.
  auto removed = remove_temp_file(temp);
  if (!placed) return placed;
  // A hidden copy left behind is no success: the job that comes next into the folder clears it.
  VELMORA_RETURN_IF_ERROR(removed);

  if (work.deleteOriginal && !collision_is_skip(work)) {
    VELMORA_RETURN_IF_ERROR(sync_outputs_folder(work));
    // A refusal here is not an error: the export still succeeds and the source stays.
    if (source_removal_allowed(ExportOutcome{placed->path, placed->size, {placed->path}}))
      VELMORA_RETURN_IF_ERROR(remove_original(source_path, placed->path));
  }
  return placed;
}

std::expected<ExportOutcome, std::string> process_image_file(const std::string& source_path,
                                                             const Pipeline& pipeline) {
  // The system would read either only up to the NUL: another file, another folder.
  if (source_path.find('\0') != std::string::npos || pipeline.output.find('\0') != std::string::npos)
    return std::unexpected(std::string(kPathHoldsNul));
  if (pipeline.outputFormats.empty()) {
    VELMORA_TRY(auto placed, export_image(source_path, pipeline));
    return ExportOutcome{placed.path, placed.size, {placed.path}};
  }
  // Without conversion, or in lossless mode, resolve_output_format would replace each listed
  // format with the source's own, and every pass would write the same format.
  if (!pipeline.convert || pipeline.losslessOptimize)
    return std::unexpected(std::string(kMultipleFormatsNeedConversion));
  if (!valid_output_formats(pipeline.outputFormats))
    return std::unexpected(std::string(kInvalidOutputFormats));

  ExportOutcome outcome;
  for (const std::string& format : pipeline.outputFormats) {
    Pipeline copy = pipeline;
    copy.format = format;
    copy.outputFormats.clear();
    // The source has to survive until the last format is read from it; the removal for the whole
    // list follows after the loop.
    copy.deleteOriginal = false;
    if (!searches_target_size(format)) copy.targetBytes = 0;
    auto placed = export_image(source_path, copy);
    if (!placed) {
      // Outputs placed before the failure are kept, and the error names them so that the caller
      // knows what was written. If png and jpeg succeed and webp fails, the text ends with the two
      // paths, separated by a comma.
      std::string text = placed.error() + std::string(kCompletedOutputs);
      for (std::size_t i = 0; i < outcome.outputs.size(); ++i) {
        if (i > 0) text += ", ";
        text += outcome.outputs[i];
      }
      return std::unexpected(std::move(text));
    }
    outcome.outputs.push_back(placed->path);
    outcome.size += placed->size;
  }
  // The list can't be empty here, since an empty outputFormats returned earlier and a failed
  // format returns from the loop.
  outcome.output = outcome.outputs.front();
  if (pipeline.deleteOriginal && !collision_is_skip(pipeline)) {
    VELMORA_RETURN_IF_ERROR(sync_outputs_folder(pipeline));
    if (source_removal_allowed(outcome))
      VELMORA_RETURN_IF_ERROR(remove_original_of_formats(source_path, outcome.outputs));
  }
  return outcome;
}

// Starts with the first path's folder and shortens it until it is a prefix of each path in turn.
// /a/b/x.png and /a/c/y.png shorten /a/b to /a. Relative paths with nothing in common, such as a/x
// and b/y, give an empty string and not nullopt.
std::optional<std::string> common_parent_dir(const std::vector<std::string>& paths) {
  if (paths.empty()) return std::nullopt;
  const std::filesystem::path first(paths.front());
  if (first.empty() || !first.has_relative_path()) return std::nullopt;
  std::filesystem::path candidate = first.parent_path();
  for (const std::string& text : paths) {
    const std::filesystem::path path(text);
    while (!has_prefix(path, candidate)) {
      // The parent of "/" is "/" again, so without this stop the loop would never end when an
      // absolute path meets a relative one.
      if (candidate.empty() || !candidate.has_relative_path()) return std::nullopt;
      candidate = candidate.parent_path();
    }
  }
  return candidate.string();
}

std::string utc_date(std::chrono::system_clock::time_point when) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  const long long days = seconds < 0 ? 0 : seconds / 86400;
  // Civil date from days since 1970-01-01, proleptic Gregorian.
  const long long z = days + 719468;
  // Years are counted from 1 March, which puts the leap day at the end of the year. An era is 400
  // such years, always 146097 days. For 1970-01-01, z = 719468 gives era 4 and doe 135080.
  const long long era = z / 146097;
  const long long doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. For doe 135080 that is (135080 - 92 + 3 - 0) /
  // 365 = 369, and doy becomes 306.
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are numbered from March = 0. A doy of 306 gives mp 10, which is January, and day 306 -
  // 306 + 1 = 1.
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began the calendar year before, hence
  // the added one: 369 + 1600 + 1 = 1970.
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[32];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", year, month, day);
  return text;
}

std::string today_date() {
  return utc_date(std::chrono::system_clock::now());
}

}  // namespace velmora::engine
