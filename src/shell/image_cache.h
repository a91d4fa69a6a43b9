#pragma once
// The pictures that answers of the page name by URL instead of carrying them: image bytes kept by
// an id drawn from their content, the least recently used dropped beyond a byte budget. Any thread.

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmora::shell {

// The path under which the window serves the cache's pictures: "/.image/<id>".
inline constexpr std::string_view kImagePath = "/.image/";

struct CachedImage {
  std::shared_ptr<const std::string> bytes;
  std::string contentType;
};

class ImageCache {
 public:
  explicit ImageCache(std::size_t byte_budget) : budget_(byte_budget) {}

  // Keeps the bytes and answers their id; the same bytes and type always get the same id.
  std::string put(std::string bytes, std::string content_type);

  // The picture of an id, nothing when it is unknown or was dropped.
  std::optional<CachedImage> get(std::string_view id);

  std::size_t bytes_kept() const;

 private:
  struct Entry {
    std::string id;
    CachedImage image;
  };

  void trim_locked();

  const std::size_t budget_;
  mutable std::mutex mutex_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
  std::size_t kept_ = 0;
};

// The answer with each top-level member named in `keys` whose value is a base64 data URL of a
// raster image replaced by `url_prefix` and the id of its bytes, kept in `cache`. Any other text,
// and members that are no such URL, stay as they were.
// `lifted`, when given, hears each member lifted and its picture's id.
std::string lift_data_images(
    std::string answer, std::span<const std::string_view> keys, ImageCache& cache,
    std::string_view url_prefix,
    const std::function<void(std::string_view key, std::string_view id)>& lifted = {});

}  // namespace velmora::shell
