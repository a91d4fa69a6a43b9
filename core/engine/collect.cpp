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

std::optional<ImportedImage> read_image(const std::string& path) {
  const auto named = format_from_path(path);
  if (!named || !can_decode(*named)) return std::nullopt;
  auto input = open_image_file(path);
  if (!input) return std::nullopt;
  // The content's format is only reported; the header is read by the extension's decoder.
  std::string format(kUnknownFormat);
  if (detect_format(*input) && input->format) format = std::string(format_name(*input->format));
  input->format = named;
  auto decoder = Decoder::create(std::move(*input), DecodeLimits{});
  if (!decoder) return std::nullopt;
  const auto status = platform::file_status(path);
  if (!status) return std::nullopt;
  const std::string text = path_text(path);
  return ImportedImage{text,         std::string(file_name_of(text)), std::move(format),
                       status->size, decoder->header().width,         decoder->header().height};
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
    const std::vector<std::string>& paths, const LeftOutFolderOf& left_out,
    std::vector<UnnamedPath>* unnamed) {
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
      if (unnamed != nullptr) unnamed->push_back({path_text(path), why});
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
    if (status && !status->is_regular()) continue;  // a FIFO or device is never opened
    if (auto image = read_image(path)) images.push_back(std::move(*image));
  }
  return images;
}

}  // namespace velmora::engine
