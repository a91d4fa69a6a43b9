#pragma once
// The calls that made the pictures of the window's image cache, by picture id: a picture the
// cache has dropped while the page still names it is made again by its call. The most recent
// `limit` are kept. Any thread.

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmora::shell {

struct ImageRecipe {
  std::string command;
  std::string args;  // the call's JSON arguments
  std::string key;   // the member of its answer that held the picture
  friend bool operator==(const ImageRecipe&, const ImageRecipe&) = default;
};

class ImageRecipes {
 public:
  explicit ImageRecipes(std::size_t limit) : limit_(limit) {}

  void remember(std::string_view id, ImageRecipe recipe);
  std::optional<ImageRecipe> find(std::string_view id);

 private:
  struct Entry {
    std::string id;
    ImageRecipe recipe;
  };

  const std::size_t limit_;
  std::mutex mutex_;
  std::list<Entry> order_;  // most recently remembered first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

}  // namespace velmora::shell
