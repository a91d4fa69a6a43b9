#pragma once
// A small set that remembers insertion order: the optimiser's filter sets and chunk-name sets.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <vector>

namespace velmora::png {

template <class T>
class InsertionOrderedSet {
 public:
  InsertionOrderedSet() = default;
  InsertionOrderedSet(std::initializer_list<T> items) {
    for (const T& item : items) insert(item);
  }

  // Adds `item` at the end unless it is already present; returns true when it was added.
  bool insert(const T& item) {
    if (contains(item)) return false;
    items_.push_back(item);
    return true;
  }
  // Removes `item` and keeps the order of the rest; returns true when it was present.
  bool erase(const T& item) {
    auto it = std::find(items_.begin(), items_.end(), item);
    if (it == items_.end()) return false;
    items_.erase(it);
    return true;
  }
  bool contains(const T& item) const { return std::find(items_.begin(), items_.end(), item) != items_.end(); }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const T& operator[](std::size_t i) const { return items_[i]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  const std::vector<T>& items() const { return items_; }

  bool operator==(const InsertionOrderedSet&) const = default;

 private:
  std::vector<T> items_;
};

}  // namespace velmora::png
