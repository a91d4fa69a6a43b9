#pragma once
// A JSON value held in memory: null, boolean, number, string, array or object.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::json {

class Value;

using Array = std::vector<Value>;

// Object members kept in ascending byte order of their keys, each key once.
class Object {
 public:
  using Member = std::pair<std::string, Value>;

  Object() = default;

  // Builds an object from members in any order; of several members with one key, the last stays.
  static Object from_members(std::vector<Member> members);

  // Inserts the member, replacing the value of a member with the same key.
  void insert(std::string key, Value value);

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  std::size_t size() const;
  bool empty() const;
  const Member* begin() const;
  const Member* end() const;
  Member* begin();
  Member* end();

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kU64, kI64, kF64, kString, kArray, kObject };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  // Integers: a non-negative one is kept as u64, a negative one as i64.
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T v) {
    if constexpr (std::is_signed_v<T>) {
      if (v < 0) {
        data_ = static_cast<std::int64_t>(v);
        return;
      }
    }
    data_ = static_cast<std::uint64_t>(v);
  }
  // A finite float; a NaN or an infinity becomes null.
  Value(double d);
  Value(float f) : Value(static_cast<double>(f)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }
  bool is_number() const { return kind() == Kind::kU64 || kind() == Kind::kI64 || kind() == Kind::kF64; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(data_); }
  double as_f64() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // The member of an object with this key, or null when the value is no object or lacks it.
  const Value* find(std::string_view key) const { return is_object() ? as_object().find(key) : nullptr; }

  // Floats compare by their bits, so 0.0 and -0.0 differ.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
};

inline std::size_t Object::size() const {
  return members_.size();
}
inline bool Object::empty() const {
  return members_.empty();
}
inline const Object::Member* Object::begin() const {
  return members_.data();
}
inline const Object::Member* Object::end() const {
  return members_.data() + members_.size();
}
inline Object::Member* Object::begin() {
  return members_.data();
}
inline Object::Member* Object::end() {
  return members_.data() + members_.size();
}

}  // namespace velmora::json
