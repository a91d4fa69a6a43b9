#include "core/engine/collect.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/engine/codecs/byte_source.h"
#include "core/engine/codecs/decoder.h"
#include "core/engine/naming.h"
#include "core/json/utf8.h"
#include "core/log/log.h"

namespace velmora::engine {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::optional<ImportedImage> read_image(const std::string& path) {
  const auto named = format_from_path(path);
  if (!named || !can_decode(*named)) return std::nullopt;
  auto input = open_image_file(path);
  if (!input) return std::nullopt;
  // The content's format is only reported; the header is read by the extension's decoder.
  std::string format = "Unknown";
  if (detect_format(*input) && input->format) format = std::string(format_name(*input->format));
  input->format = named;
  auto decoder = Decoder::create(std::move(*input), DecodeLimits{});
  if (!decoder) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const std::string text = path_text(path);
  return ImportedImage{text,
                       std::string(file_name_of(text)),
                       std::move(format),
                       static_cast<std::uint64_t>(st.st_size),
                       decoder->header().width,
                       decoder->header().height};
}

}  // namespace

std::expected<std::vector<ImportedImage>, std::string> collect_images(const std::vector<std::string>& paths) {
  std::vector<std::string> stack(paths.begin(), paths.end());
  std::vector<ImportedImage> images;
  while (!stack.empty()) {
    const std::string path = std::move(stack.back());
    stack.pop_back();
    if (!json::is_valid_utf8(path)) {
      // No text path could name it again later, so it is left out rather than listed.
      log::write(log::Level::Warn, "velmora::engine",
                 "skipping a path whose name is not valid UTF-8: " + path_text(path));
      continue;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) continue;
    const bool status_read = ::stat(path.c_str(), &st) == 0;
    if (status_read && S_ISDIR(st.st_mode)) {
      std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
      if (!dir) return std::unexpected(io_error_text(errno));
      const std::string prefix = path.ends_with('/') ? path : path + "/";
      while (const dirent* entry = ::readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        stack.push_back(prefix + entry->d_name);
      }
      continue;
    }
    if (status_read && !S_ISREG(st.st_mode)) continue;  // a FIFO or device is never opened
    if (auto image = read_image(path)) images.push_back(std::move(*image));
  }
  return images;
}

}  // namespace velmora::engine
