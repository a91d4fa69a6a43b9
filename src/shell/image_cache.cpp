/*
 * Swaps pictures embedded in JSON answers for short URLs and keeps their bytes in memory.
 * lift_data_images decodes the data URLs and hands each picture to ImageCache::put, whose id goes
 * into the text; get turns an id back into bytes and type. A list in order of use and an index
 * into it share one mutex, and put and get move the picture they touch to the front, so trimming
 * takes from the back.
 */
#include "src/shell/image_cache.h"

#include <glib.h>

#include <utility>
#include <vector>

#include "core/json/reader.h"

namespace velmora::shell {
namespace {

// Types an <img> shows without running anything of its own (no SVG).
constexpr std::string_view kRasterTypes[] = {"image/png", "image/jpeg", "image/webp", "image/gif"};

// The type is hashed too, with a newline between, so the same bytes under two types get two ids.
// Of the 64 hex digits of the SHA-256 sum the first 32 are kept, 128 bits.
std::string content_id(std::string_view type, std::string_view bytes) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(type.data()), static_cast<gssize>(type.size()));
  g_checksum_update(sum, reinterpret_cast<const guchar*>("\n"), 1);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
  std::string id = g_checksum_get_string(sum);
  g_checksum_free(sum);
  return id.substr(0, 32);
}

// The bytes and type of "data:<raster type>;base64,<text>", else nothing.
std::optional<std::pair<std::string, std::string>> decode_data_url(std::string_view url) {
  if (!url.starts_with("data:")) return std::nullopt;
  // In "data:image/png;base64,AAAA" the marker is at 14, so the type is the 9 characters from 5
  // and the text starts at 22.
  auto marker = url.find(";base64,");
  if (marker == std::string_view::npos) return std::nullopt;
  std::string_view type = url.substr(5, marker - 5);
  bool raster = false;
  for (auto t : kRasterTypes) raster = raster || t == type;
  if (!raster) return std::nullopt;
  std::string_view text = url.substr(marker + 8);
  // g_base64_decode skips characters outside its alphabet instead of failing, so a text with such
  // characters is refused here.
  for (char c : text) {
    if (!g_ascii_isalnum(c) && c != '+' && c != '/' && c != '=') return std::nullopt;
  }
  std::string copy(text);
  gsize size = 0;
  guchar* raw = g_base64_decode(copy.c_str(), &size);
  std::string bytes(reinterpret_cast<const char*>(raw), size);
  g_free(raw);
  return std::make_pair(std::move(bytes), std::string(type));
}

}  // namespace

std::string ImageCache::put(std::string bytes, std::string content_type) {
  std::string id = content_id(content_type, bytes);
  std::lock_guard lock(mutex_);
  if (auto it = index_.find(id); it != index_.end()) {
    // splice relinks the node and leaves iterators valid, so the index needs no update; kept_
    // stays too, as these bytes are already counted.
    order_.splice(order_.begin(), order_, it->second);
    return id;
  }
  kept_ += bytes.size();
  order_.push_front(
      Entry{id, CachedImage{std::make_shared<const std::string>(std::move(bytes)), std::move(content_type)}});
  // The key is a view of the id inside the list node, not of the local id, so it stays valid as
  // long as the entry does.
  index_.emplace(order_.front().id, order_.begin());
  trim_locked();
  return id;
}

std::optional<CachedImage> ImageCache::get(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  // The copy shares ownership of the bytes, so the caller can go on reading them after the entry
  // is dropped.
  return it->second->image;
}

std::size_t ImageCache::bytes_kept() const {
  std::lock_guard lock(mutex_);
  return kept_;
}

void ImageCache::trim_locked() {
  // The newest picture stays even when it alone is over the budget: its answer names it.
  while (kept_ > budget_ && order_.size() > 1) {
    const Entry& last = order_.back();
    kept_ -= last.image.bytes->size();
    // The index entry goes before the node, because its key views the id that pop_back frees.
    index_.erase(last.id);
    order_.pop_back();
  }
}

std::string lift_data_images(std::string answer, std::span<const std::string_view> keys, ImageCache& cache,
                             std::string_view url_prefix,
                             const std::function<void(std::string_view key, std::string_view id)>& lifted) {
  struct Span {
    std::size_t start, end;
    std::string bytes, type;
    std::string key;
  };
  std::vector<Span> spans;
  json::JsonReader r(answer, json::Input::kText);
  if (!r.skip_ws() || r.peek() != '{') return answer;
  r.advance();
  bool ok = json::for_each_json_key(r, [&](std::string_view key) {
    bool wanted = false;
    for (auto k : keys) wanted = wanted || k == key;
    if (!json::expect_json_colon(r) || !r.skip_ws()) return false;
    if (!wanted || r.peek() != '"') return json::skip_json_value(r);
    // The span runs from the opening quote to just past the closing one: 11 to 39 in
    // {"preview":"data:image/png;base64,AAAA"}.
    const std::size_t start = r.index();
    std::string scratch;
    std::string_view text;
    if (!json::read_json_string_view(r, scratch, text)) return false;
    if (auto image = decode_data_url(text)) {
      spans.push_back(
          {start, r.index(), std::move(image->first), std::move(image->second), std::string(key)});
    }
    return true;
  });
  // Kept only for an answer that is read whole: a torn one goes to the page as it came.
  if (!ok) return answer;
  // Replaced from back to front, since a new text of another length would shift every offset
  // behind it. `lifted` therefore hears the last member first.
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    const std::string id = cache.put(std::move(it->bytes), it->type);
    if (lifted) lifted(it->key, id);
    answer.replace(it->start, it->end - it->start, "\"" + std::string(url_prefix) + id + "\"");
  }
  return answer;
}

}  // namespace velmora::shell
