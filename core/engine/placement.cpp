#include "core/engine/placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/base/status_macros.h"
#include "core/engine/codecs/byte_source.h"
#include "core/engine/metadata_rules.h"
#include "core/engine/naming.h"
#include "core/engine/runtime_options.h"
#include "core/engine/target_size.h"
#include "core/platform/os_error.h"

namespace velmora::engine {

namespace {

std::unexpected<std::string> os_error(int code) {
  return std::unexpected(platform::os_error_text(code));
}

std::expected<void, std::string> write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

std::optional<std::string> canonical(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool same_inode(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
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
  if (!validate_runtime_options(runtime)) return std::unexpected("Invalid runtime settings");
  VELMORA_TRY(auto kept, select_kept_metadata(source_path, runtime));
  if (kept.empty()) return encode_to_target_size(image, codec, pipeline.quality, pipeline.targetBytes);
  return encode_kept_to_target_size(image, codec, kept, pipeline.quality, pipeline.targetBytes);
}

}  // namespace

void TempFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::expected<TempFile, std::string> create_temp_file(std::string_view folder, std::string_view base_name) {
  std::string prefix(".");
  prefix.append(base_name).append("-velmora-").append(std::to_string(::getpid())).append("-");
  for (std::uint32_t attempt = 0;; ++attempt) {
    std::string path = join_path(folder, prefix + std::to_string(attempt) + ".tmp");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return TempFile(fd, std::move(path));
    if (errno != EEXIST) return os_error(errno);
    if (attempt == UINT32_MAX) return os_error(EEXIST);
  }
}

bool same_file(const std::string& a, const std::string& b) {
  const auto ca = canonical(a);
  const auto cb = canonical(b);
  if (ca && cb && *ca == *cb) return true;
  return same_inode(a, b);
}

std::expected<void, std::string> copy_source_times(const std::string& source_path, int fd) {
  struct stat st {};
  if (::stat(source_path.c_str(), &st) != 0) return {};
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(fd, times) != 0) return os_error(errno);
  return {};
}

std::expected<PlacedOutput, std::string> write_output(const OutputContent& content, TempFile& temp,
                                                      const std::string& source_path,
                                                      const Pipeline& pipeline, OutputCodec codec,
                                                      std::string_view base_name) {
  if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&content)) {
    VELMORA_RETURN_IF_ERROR(write_all(temp.fd(), *bytes));
  } else {
    VELMORA_TRY(auto encoded, encode_rendered(std::get<DecodedImage>(content), source_path, pipeline, codec));
    VELMORA_RETURN_IF_ERROR(write_all(temp.fd(), encoded));
  }
  if (::fsync(temp.fd()) != 0) return os_error(errno);
  struct stat st {};
  if (::fstat(temp.fd(), &st) != 0) return os_error(errno);
  // Before the file has a final name, so that a failure here leaves no output behind.
  if (pipeline.runtime && pipeline.runtime->copyTimestamps && pipeline.runtime->collision != "skip") {
    VELMORA_RETURN_IF_ERROR(copy_source_times(source_path, temp.fd()));
  }
  return place_output(temp.path(), pipeline, base_name, source_path, static_cast<std::uint64_t>(st.st_size));
}

std::expected<PlacedOutput, std::string> place_output(const std::string& temp_path, const Pipeline& pipeline,
                                                      std::string_view base_name,
                                                      const std::string& source_path,
                                                      std::uint64_t written_size) {
  const std::string folder = pipeline.output;
  const std::string extension = "." + pipeline.format;
  const std::string name = std::string(base_name) + base_suffix(pipeline);

  if (pipeline.overwrite || collision_is(pipeline, "overwrite")) {
    const std::string final_path = join_path(folder, name + extension);
    const auto source_canonical = canonical(source_path);
    const auto final_canonical = canonical(final_path);
    bool is_protected;
    if (source_canonical && final_canonical) {
      is_protected = *source_canonical == *final_canonical || same_inode(source_path, final_path);
    } else if (!source_canonical && !final_canonical) {
      struct stat st {};
      is_protected = ::lstat(final_path.c_str(), &st) == 0;
    } else {
      is_protected = false;
    }
    if (is_protected) return std::unexpected("Nie można nadpisać pliku źródłowego");
    if (::rename(temp_path.c_str(), final_path.c_str()) != 0) return os_error(errno);
    return PlacedOutput{path_text(final_path), written_size};
  }

  for (std::uint32_t attempt = 0;; ++attempt) {
    std::string suffix;
    if (attempt > 0) suffix.append("-").append(std::to_string(attempt));
    const std::string final_path = join_path(folder, name + suffix + extension);
    if (::link(temp_path.c_str(), final_path.c_str()) == 0)
      return PlacedOutput{path_text(final_path), written_size};
    const int code = errno;
    if (code != EEXIST)
      return std::unexpected("Atomowy eksport wymaga obsługi hard links: " + platform::os_error_text(code));
    if (collision_is(pipeline, "ask"))
      return std::unexpected("Filename conflict: choose overwrite, skip or suffix before retrying");
    if (collision_is(pipeline, "skip")) {
      struct stat st {};
      if (::stat(final_path.c_str(), &st) != 0) return os_error(errno);
      return PlacedOutput{path_text(final_path), static_cast<std::uint64_t>(st.st_size)};
    }
    if (attempt == UINT32_MAX)
      return std::unexpected("Atomowy eksport wymaga obsługi hard links: " + platform::os_error_text(EEXIST));
  }
}

}  // namespace velmora::engine
