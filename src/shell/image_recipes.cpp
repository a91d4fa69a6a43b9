/*
 * Keeps a bounded list of recipes with an index by picture id, both under one mutex. Only remember
 * changes the order; find leaves it alone, so looking a recipe up does not keep it longer.
 */
#include "src/shell/image_recipes.h"

namespace velmora::shell {

void ImageRecipes::remember(std::string_view id, ImageRecipe recipe) {
  std::lock_guard lock(mutex_);
  if (auto found = index_.find(id); found != index_.end()) {
    found->second->recipe = std::move(recipe);
    order_.splice(order_.begin(), order_, found->second);
    return;
  }
  order_.push_front({std::string(id), std::move(recipe)});
  index_.emplace(order_.front().id, order_.begin());
  while (order_.size() > limit_) {
    // The index key views the id in the list node, so it is erased before the node is freed.
    index_.erase(order_.back().id);
    order_.pop_back();
  }
}

std::optional<ImageRecipe> ImageRecipes::find(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto found = index_.find(id);
  if (found == index_.end()) return std::nullopt;
  return found->second->recipe;
}

}  // namespace velmora::shell
