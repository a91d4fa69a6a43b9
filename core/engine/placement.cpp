#include "core/engine/placement.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <string_view>

#include "core/base/status_macros.h"
#include "core/engine/codecs/byte_source.h"
#include "core/engine/job_outputs.h"
#include "core/engine/jpeg_chroma.h"
#include "core/engine/messages.h"
#include "core/engine/metadata_rules.h"
#include "core/engine/naming.h"
#include "core/engine/placement_watch.h"
#include "core/engine/runtime_options.h"
#include "core/engine/target_size.h"
#include "core/platform/current_process.h"
#include "core/platform/file_names.h"
#include "core/platform/file_open.h"
#include "core/platform/file_status.h"
#include "core/platform/file_sync.h"
#include "core/platform/folder_changes.h"
#include "core/platform/os_error.h"

namespace velmora::engine {

namespace {

std::unexpected<std::string> os_error(int code) {
  return std::unexpected(platform::os_error_text(code));
}

std::expected<void, std::string> write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  return platform::write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::string> canonical(const std::string& path) {
  auto resolved = platform::canonical_path(path);
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

bool same_inode(const std::string& a, const std::string& b) {
  const auto sa = platform::file_status(a);
  const auto sb = platform::file_status(b);
  return sa && sb && sa->id == sb->id;
}

const char* base_suffix(const Pipeline& pipeline) {
  return pipeline.filename.empty() ? "-velmora" : "";
}

bool collision_is(const Pipeline& pipeline, std::string_view rule) {
  return pipeline.runtime && pipeline.runtime->collision == rule;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_rendered(const DecodedImage& image,
                                                                      const std::string& source_path,
                                                                      const Pipeline& pipeline,
                                                                      OutputCodec codec) {
  const RuntimeOptions runtime = pipeline.runtime ? *pipeline.runtime : default_runtime_options();
  if (!validate_runtime_options(runtime)) return std::unexpected(std::string(kInvalidRuntimeSettings));
  VELMORA_TRY(auto kept, select_kept_metadata(source_path, runtime));
  const JpegChroma chroma = codec == OutputCodec::Jpeg
                                ? kept_jpeg_subsampling(source_path, pipeline, image.width, image.height)
                                : JpegChroma{};
  if (kept.empty())
    return encode_to_target_size(image, codec, pipeline.quality, pipeline.targetBytes, chroma);
  return encode_kept_to_target_size(image, codec, kept, pipeline.quality, pipeline.targetBytes, chroma);
}

// A file without a name in the output folder, for what the encoder writes besides the output: one
// the system gives no name, or where the file system cannot, a temporary file whose name goes at
// once.
std::expected<platform::UniqueFd, std::string> nameless_file(const Pipeline& pipeline,
                                                             std::string_view base_name) {
  const std::string folder = output_folder(pipeline);
  if (platform::UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)); fd) return fd;
  VELMORA_TRY(auto temp, create_temp_file(folder, std::string(base_name) + "-scratch"));
  platform::UniqueFd fd(::dup(temp.fd()));
  if (auto removed = remove_temp_file(temp); !removed) return std::unexpected(removed.error());
  if (!fd) return os_error(errno);
  return fd;
}

// A TIFF of the rows, written to the temporary file as they come.
std::expected<void, std::string> write_rows(const ImageRows& rows, const TempFile& temp,
                                            const std::string& source_path, const Pipeline& pipeline,
                                            OutputCodec codec, std::string_view base_name) {
  if (codec != OutputCodec::Tiff || pipeline.targetBytes != 0)
    return std::unexpected(std::string(kUnsupportedCodec));
  const RuntimeOptions runtime = pipeline.runtime ? *pipeline.runtime : default_runtime_options();
  if (!validate_runtime_options(runtime)) return std::unexpected(std::string(kInvalidRuntimeSettings));
  VELMORA_TRY(auto kept, select_kept_metadata(source_path, runtime));
  if (kept.exif) return std::unexpected(std::string(kCannotPreserveExif));
  try {
    platform::UniqueFd scratch;
    auto open_scratch = [&]() -> std::expected<int, std::string> {
      if (!scratch) {
        VELMORA_TRY(scratch, nameless_file(pipeline, base_name));
      }
      return scratch.get();
    };
    VELMORA_RETURN_IF_ERROR(write_tiff_rows(rows, kept.icc_profile, temp.fd(), open_scratch));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(kMemoryLimitExceeded));
  }
  return {};
}

}  // namespace

std::string output_folder(const Pipeline& pipeline) {
  return pipeline.output.empty() ? "." : pipeline.output;
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::expected<TempFile, std::string> create_temp_file(std::string_view folder, std::string_view base_name) {
  std::string prefix(".");
  prefix.append(base_name)
      .append("-velmora-")
      .append(std::to_string(platform::current_process_id()))
      .append("-");
  for (std::uint32_t attempt = 0;; ++attempt) {
    std::string path = join_path(folder, prefix + std::to_string(attempt) + ".tmp");
    auto fd = platform::create_exclusive(path, 0666);
    if (fd) return TempFile(std::move(*fd), std::move(path));
    if (fd.error() != EEXIST) return os_error(fd.error());
    if (attempt == UINT32_MAX) return os_error(EEXIST);
  }
}

std::expected<void, std::string> remove_temp_file(TempFile& temp) {
  const auto ours = platform::descriptor_status(temp.fd());
  const auto named = platform::link_status(temp.path());
  temp.close();
  if (!ours || !named || ours->id != named->id) return {};
  if (auto removed = platform::remove_file(temp.path()); !removed)
    return std::unexpected(temp_file_left(path_text(temp.path()), platform::os_error_text(removed.error())));
  return {};
}

bool same_file(const std::string& a, const std::string& b) {
  const auto ca = canonical(a);
  const auto cb = canonical(b);
  if (ca && cb && *ca == *cb) return true;
  return same_inode(a, b);
}

std::expected<void, std::string> copy_source_times(const std::string& source_path, int fd) {
  const auto source = platform::file_status(source_path);
  if (!source) return {};
  if (auto set = platform::set_file_times(fd, source->accessed, source->modified); !set)
    return os_error(set.error());
  return {};
}

std::expected<PlacedOutput, std::string> write_output(const OutputContent& content, TempFile& temp,
                                                      const std::string& source_path,
                                                      const Pipeline& pipeline, OutputCodec codec,
                                                      std::string_view base_name) {
  if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&content)) {
    VELMORA_RETURN_IF_ERROR(write_all(temp.fd(), *bytes));
  } else if (const auto* rows = std::get_if<ImageRows>(&content)) {
    VELMORA_RETURN_IF_ERROR(write_rows(*rows, temp, source_path, pipeline, codec, base_name));
  } else {
    VELMORA_TRY(auto encoded, encode_rendered(std::get<DecodedImage>(content), source_path, pipeline, codec));
    VELMORA_RETURN_IF_ERROR(write_all(temp.fd(), encoded));
  }
  if (auto synced = platform::sync_file(temp.fd()); !synced) return os_error(synced.error());
  const auto written = platform::descriptor_status(temp.fd());
  if (!written) return os_error(written.error());
  // Before the file has a final name, so that a failure here leaves no output behind.
  if (pipeline.runtime && pipeline.runtime->copyTimestamps && pipeline.runtime->collision != "skip") {
    VELMORA_RETURN_IF_ERROR(copy_source_times(source_path, temp.fd()));
  }
  return place_output(temp.path(), pipeline, base_name, source_path, written->size);
}

namespace {

// A hard link refused because the file system has none; any other failure (a folder that is gone,
// a full disk, no permission) is the system's own text.
bool without_hard_links(int code) {
  return code == EPERM || code == EOPNOTSUPP;
}

// A rename that refuses a taken name is not offered by the file system or the kernel.
bool without_free_name_rename(int code) {
  return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP;
}

// How the temporary file takes a free final name: a second hard link, or where the volume has no
// hard links (FAT, exFAT) a rename that refuses a taken name. Either never shows a half-written file
// (it was synced before) and never replaces a file; the second moves the temporary name away.
struct FreeNaming {
  int link_refused = 0;  // the error of the refused hard link; 0 while links work

  std::expected<void, int> take(const std::string& temp_path, const std::string& final_path) {
    if (link_refused == 0) {
      auto linked = platform::link_file(temp_path, final_path);
      if (linked || !without_hard_links(linked.error())) return linked;
      link_refused = linked.error();
    }
    return platform::rename_to_free_name(temp_path, final_path);
  }
};

// Whether both files hold the same bytes.
bool same_bytes(const std::string& a, const std::string& b, std::uint64_t size) {
  const auto other = platform::file_status(b);
  if (!other || !other->is_regular() || other->size != size) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(64 * 1024), bb(64 * 1024);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin()))
      return false;
  }
  return fa.eof() && fb.eof();
}

// The first name from `first_attempt` on that the temporary file takes; the collision rule decides
// on a taken name, unless this job placed the file there (it then moves on as "suffix" does) or
// an earlier run of the job left it unrecorded with these very bytes (the file takes it over).
std::expected<NamedOutput, std::string> link_first_free(
    const std::string& temp_path, const Pipeline& pipeline, const std::string& stem,
    const std::string& extension, std::uint32_t first_attempt, JobOutputs* job,
    const platform::FileId& temp_id, std::uint64_t written_size, const std::string& source_path) {
  FreeNaming naming;
  for (std::uint32_t attempt = first_attempt;; ++attempt) {
    std::string suffix;
    if (attempt > 0) suffix.append("-").append(std::to_string(attempt));
    const std::string final_path = join_path(pipeline.output, stem + suffix + extension);
    const auto taken = naming.take(temp_path, final_path);
    if (taken) {
      if (job != nullptr) job->note_output(final_path, temp_id);
      return NamedOutput{{path_text(final_path), written_size}, true};
    }
    const int code = taken.error();
    if (code != EEXIST) {
      if (naming.link_refused != 0 && without_free_name_rename(code))
        return std::unexpected(hard_links_required(platform::os_error_text(naming.link_refused)));
      return os_error(code);
    }
    if (attempt == UINT32_MAX) return os_error(EEXIST);
    if (job != nullptr && job->holds_output(final_path)) continue;
    if (job != nullptr && job->may_be_earlier_output(source_path, final_path) &&
        same_bytes(temp_path, final_path, written_size)) {
      if (auto renamed = platform::rename_file(temp_path, final_path); !renamed)
        return os_error(renamed.error());
      job->note_output(final_path, temp_id);
      return NamedOutput{{path_text(final_path), written_size}, true};
    }
    if (collision_is(pipeline, "ask")) return std::unexpected(std::string(kFilenameConflict));
    if (collision_is(pipeline, "skip")) {
      const auto existing = platform::file_status(final_path);
      if (!existing) return os_error(existing.error());
      if (!existing->is_regular()) return std::unexpected(skipped_not_a_file(path_text(final_path)));
      return NamedOutput{{path_text(final_path), existing->size}, false};
    }
  }
}

std::expected<NamedOutput, std::string> name_output(const std::string& temp_path, const Pipeline& pipeline,
                                                    std::string_view base_name,
                                                    const std::string& source_path,
                                                    std::uint64_t written_size, JobOutputs* job,
                                                    const platform::FileId& temp_id) {
  const std::string extension = "." + pipeline.format;
  const std::string name = std::string(base_name) + base_suffix(pipeline);

  if (!pipeline.overwrite && !collision_is(pipeline, "overwrite"))
    return link_first_free(temp_path, pipeline, name, extension, 0, job, temp_id, written_size, source_path);

  const std::string final_path = join_path(pipeline.output, name + extension);
  const auto source_canonical = canonical(source_path);
  const auto final_canonical = canonical(final_path);
  bool is_protected;
  if (source_canonical && final_canonical) {
    is_protected = *source_canonical == *final_canonical || same_inode(source_path, final_path);
  } else if (!source_canonical && !final_canonical) {
    is_protected = platform::link_status(final_path).has_value();
  } else {
    is_protected = false;
  }
  // Every source of the job is as safe as the file's own, and what the job wrote stays: the
  // later file takes the next free name.
  if (job != nullptr && !is_protected) {
    is_protected = job->holds_source(final_path);
    if (!is_protected && job->holds_output(final_path))
      return link_first_free(temp_path, pipeline, name, extension, 1, job, temp_id, written_size,
                             source_path);
  }
  if (is_protected) return std::unexpected(std::string(kCannotOverwriteSource));
  if (auto renamed = platform::rename_file(temp_path, final_path); !renamed) return os_error(renamed.error());
  if (job != nullptr) job->note_output(final_path, temp_id);
  return NamedOutput{{path_text(final_path), written_size}, false};
}

// Names the output; within a job alone among its placements.
std::expected<NamedOutput, std::string> name_job_output(const std::string& temp_path,
                                                        const Pipeline& pipeline, std::string_view base_name,
                                                        const std::string& source_path,
                                                        std::uint64_t written_size) {
  JobOutputs* job = current_job_outputs();
  if (job == nullptr)
    return name_output(temp_path, pipeline, base_name, source_path, written_size, nullptr, {});
  const auto temp = platform::link_status(temp_path);
  if (!temp) return os_error(temp.error());
  auto held = job->lock();
  return name_output(temp_path, pipeline, base_name, source_path, written_size, job, temp->id);
}

}  // namespace

std::expected<PlacedOutput, std::string> place_output(const std::string& temp_path, const Pipeline& pipeline,
                                                      std::string_view base_name,
                                                      const std::string& source_path,
                                                      std::uint64_t written_size) {
  VELMORA_TRY(auto named, run_watched_placement([&] {
                return name_job_output(temp_path, pipeline, base_name, source_path, written_size);
              }));
  // Synced before a source goes (export) or before the job ends (the worker), whichever comes
  // first, so that one sync covers the names placed meanwhile.
  (void)platform::note_folder_change(output_folder(pipeline));
  return std::move(named.output);
}

}  // namespace velmora::engine
