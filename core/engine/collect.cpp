#include "core/engine/collect.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <utility>

#include "core/engine/codecs/byte_source.h"
#include "core/engine/codecs/decoder.h"
#include "core/engine/naming.h"
#include "core/json/utf8.h"
#include "core/log/log.h"
#include "core/platform/folder_listing.h"

namespace velmora::engine {

namespace {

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

// Folders told apart by device and inode, so that a left-out folder is recognised whatever path
// text reaches it.
class FolderSet {
 public:
  void add(const std::string& path, const struct stat& beside) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (st.st_dev == beside.st_dev && st.st_ino == beside.st_ino) return;
    ids_.emplace(st.st_dev, st.st_ino);
  }
  bool has(const struct stat& st) const { return ids_.contains({st.st_dev, st.st_ino}); }

 private:
  std::set<std::pair<dev_t, ino_t>> ids_;
};

}  // namespace

std::expected<std::vector<ImportedImage>, std::string> collect_images(const std::vector<std::string>& paths) {
  return collect_images_leaving_out(paths, nullptr);
}

std::expected<std::vector<ImportedImage>, std::string> collect_images_leaving_out(
    const std::vector<std::string>& paths, const LeftOutFolderOf& left_out) {
  struct Pending {
    std::string path;
    bool input;
  };
  std::vector<Pending> stack;
  for (const auto& path : paths) stack.push_back({path, true});
  FolderSet skipped;
  std::vector<ImportedImage> images;
  while (!stack.empty()) {
    const Pending next = std::move(stack.back());
    const std::string& path = next.path;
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
      if (!next.input && skipped.has(st)) continue;
      auto listed = platform::visit_folder(path, [&](const platform::FolderEntry& entry) {
        stack.push_back({entry.path, false});
        return true;
      });
      if (!listed) return std::unexpected(std::move(listed.error()));
      if (left_out) {
        if (auto folder = left_out(path)) skipped.add(*folder, st);
      }
      continue;
    }
    if (status_read && !S_ISREG(st.st_mode)) continue;  // a FIFO or device is never opened
    if (auto image = read_image(path)) images.push_back(std::move(*image));
  }
  return images;
}

}  // namespace velmora::engine
