/*
 * Implements the sorted-vector object and the comparison of JSON values. Lookup and insertion
 * share one binary search, which works only while members stay sorted by key, so bulk building
 * sorts first and single insertion places each member at its position. Equality recurses through
 * arrays and objects back into the value comparison.
 */
#include "core/json/value.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace velmora::json {

namespace {

bool key_less(const Object::Member& m, std::string_view key) {
  return std::string_view(m.first) < key;
}

}  // namespace

Object Object::from_members(std::vector<Member> members) {
  // Stability keeps members with equal keys in input order, which lets the loop below treat the
  // later one as the winner.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  Object out;
  out.members_.reserve(members.size());
  for (auto& m : members) {
    // Equal keys are adjacent after sorting, so comparing with the last kept member is enough:
    // k=1, k=3, k=4 leaves k=4.
    if (!out.members_.empty() && out.members_.back().first == m.first) {
      out.members_.back().second = std::move(m.second);
    } else {
      out.members_.push_back(std::move(m));
    }
  }
  return out;
}

void Object::insert(std::string key, Value value) {
  // Finds the first member whose key is not less than the new one: either the same key or the
  // insertion point that preserves the order.
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), key_less);
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    members_.emplace(it, std::move(key), std::move(value));
  }
}

const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

bool operator==(const Object& a, const Object& b) {
  return a.members_ == b.members_;
}

Value::Value(double d) {
  // Otherwise the variant keeps its default first alternative, which is null.
  if (std::isfinite(d)) data_ = d;
}

bool operator==(const Value& a, const Value& b) {
  // Numbers of different kinds are unequal even when their amounts agree, as with 80 and 80.0.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNull: return true;
    case Value::Kind::kBool: return a.as_bool() == b.as_bool();
    case Value::Kind::kU64: return a.as_u64() == b.as_u64();
    case Value::Kind::kI64: return a.as_i64() == b.as_i64();
    case Value::Kind::kF64:
      return std::bit_cast<std::uint64_t>(a.as_f64()) == std::bit_cast<std::uint64_t>(b.as_f64());
    case Value::Kind::kString: return a.as_string() == b.as_string();
    case Value::Kind::kArray: return a.as_array() == b.as_array();
    case Value::Kind::kObject: return a.as_object() == b.as_object();
  }
  return false;
}

}  // namespace velmora::json
