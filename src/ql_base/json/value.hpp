// The JSON value model shared by every reader and writer of the system: null, bool, three
// number kinds fixed when the text is read, UTF-8 strings, arrays and insertion-ordered objects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ql_base::json {

class Value;

using Array = std::vector<Value>;

// One object member. Keys are unique within an object once read (the reader applies the
// duplicate-key policy), and members keep the order in which they were first read.
struct Member;
using Object = std::vector<Member>;

enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

// A number as read: a non-negative integer literal that fits is U64, a negative one that fits
// is I64 ("-0" excluded), everything else is the correctly rounded F64.
class Value {
 public:
  // Defined below, once Member is complete (clang checks the variant's alternatives eagerly).
  Value();
  explicit Value(std::nullptr_t);
  explicit Value(bool b);
  explicit Value(std::uint64_t u);
  explicit Value(std::int64_t i);
  explicit Value(double d);
  explicit Value(std::string s);
  explicit Value(Array a);
  explicit Value(Object o);

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_number() const noexcept {
    auto k = kind();
    return k == Kind::U64 || k == Kind::I64 || k == Kind::F64;
  }
  bool is_integer() const noexcept { return kind() == Kind::U64 || kind() == Kind::I64; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  // Any number converted to the nearest double.
  double to_double() const noexcept {
    switch (kind()) {
      case Kind::U64: return static_cast<double>(std::get<std::uint64_t>(v_));
      case Kind::I64: return static_cast<double>(std::get<std::int64_t>(v_));
      case Kind::F64: return std::get<double>(v_);
      default: return 0.0;
    }
  }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Member lookup on an object (nullptr when absent or when this is not an object).
  inline const Value* find(std::string_view key) const noexcept;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(std::uint64_t u) : v_(u) {}
inline Value::Value(std::int64_t i) : v_(i) {}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}

inline const Value* Value::find(std::string_view key) const noexcept {
  if (!is_object()) return nullptr;
  for (const auto& m : std::get<Object>(v_))
    if (m.key == key) return &m.value;
  return nullptr;
}

}  // namespace ql_base::json
