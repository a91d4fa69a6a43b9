#include "core/engine/collect.h"

#include <set>
#include <utility>

#include "core/engine/codecs/byte_source.h"
#include "core/engine/codecs/decoder.h"
#include "core/engine/messages.h"
#include "core/engine/naming.h"
#include "core/json/utf8.h"
#include "core/log/log.h"
#include "core/platform/file_status.h"
#include "core/platform/folder_listing.h"

namespace velmora::engine {

namespace {

// The image of a regular file, or why it is left out; nothing when its extension names no format
// that is decoded here, which is left out without a word.
std::expected<ImportedImage, std::optional<LeftOutWhy>> read_image(const std::string& path,
                                                                   const platform::FileStatus& status) {
  const auto named = format_from_path(path);
  if (!named || !can_decode(*named)) return std::unexpected(std::nullopt);
  if (status.size == 0) return std::unexpected(LeftOutWhy::Empty);
  auto input = open_image_file(path);
  if (!input) return std::unexpected(LeftOutWhy::NotAnImage);
  // The content's format is only reported; the header is read by the extension's decoder.
  std::string format(kUnknownFormat);
  if (detect_format(*input) && input->format) format = std::string(format_name(*input->format));
  input->format = named;
  auto decoder = Decoder::create(std::move(*input), DecodeLimits{});
  if (!decoder) {
    return std::unexpected(decoder.error().ends_with(kAnimatedNotSupported) ? LeftOutWhy::Animated
                                                                            : LeftOutWhy::NotAnImage);
  }
  const std::string text = path_text(path);
  return ImportedImage{text,        std::string(file_name_of(text)), std::move(format),
                       status.size, decoder->header().width,         decoder->header().height};
}

// Folders told apart by device and inode, so that a left-out folder is recognised whatever path
// text reaches it.
class FolderSet {
 public:
  void add(const std::string& path, const platform::FileId& beside) {
    const auto status = platform::file_status(path);
    if (!status || !status->is_directory() || status->id == beside) return;
    ids_.insert(status->id);
  }
  bool has(const platform::FileId& id) const { return ids_.contains(id); }

 private:
  std::set<platform::FileId> ids_;
};

}  // namespace

std::expected<std::vector<ImportedImage>, std::string> collect_images(const std::vector<std::string>& paths) {
  return collect_images_leaving_out(paths, nullptr);
}

std::expected<std::vector<ImportedImage>, std::string> collect_images_leaving_out(
    const std::vector<std::string>& paths, const LeftOutFolderOf& left_out, std::vector<LeftOutFile>* told) {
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
    const bool utf8 = json::is_valid_utf8(path);
    if (!utf8 || path.find('\0') != std::string::npos) {
      // No text path could name it again later, so it is left out rather than listed.
      const std::string why(utf8 ? kNameHoldsNul : kNameNotUtf8);
      log::write(log::Level::Warn, "velmora::engine",
                 "skipping a path whose " + why + ": " + path_text(path));
      if (told != nullptr)
        told->push_back({path_text(path), utf8 ? LeftOutWhy::NameHoldsNul : LeftOutWhy::NameNotUtf8});
      continue;
    }
    if (const auto link = platform::link_status(path); link && link->is_link()) continue;
    const auto status = platform::file_status(path);
    if (status && status->is_directory()) {
      if (!next.input && skipped.has(status->id)) continue;
      auto listed = platform::visit_folder(path, [&](const platform::FolderEntry& entry) {
        stack.push_back({entry.path, false});
        return true;
      });
      if (!listed) return std::unexpected(std::move(listed.error()));
      if (left_out) {
        if (auto folder = left_out(path)) skipped.add(*folder, status->id);
      }
      continue;
    }
    // A missing path is left out as it is; a FIFO or device is never opened.
    if (!status || !status->is_regular()) continue;
    auto image = read_image(path, *status);
    if (image) {
      images.push_back(std::move(*image));
    } else if (image.error() && told != nullptr) {
      told->push_back({path_text(path), *image.error()});
    }
  }
  return images;
}

}  // namespace velmora::engine
