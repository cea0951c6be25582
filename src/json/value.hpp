// The JSON value every record is written into before it reaches Python.
//
// Immutable once built. Numbers keep their three kinds (unsigned, signed,
// float); an object keeps each key once, in ascending order of its UTF-8
// bytes, so walking it (conversion to Python, the compact text) follows that
// order whatever order the writer inserted keys in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace veltrane::json {

class Value;
using Array = std::vector<Value>;
struct Member;
using Members = std::vector<Member>;

enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

class Value {
 public:
  // (Bodies below, after Member is complete: some compilers need the whole
  // variant's types for them.)
  Value() noexcept;  // null
  Value(std::nullptr_t) noexcept;
  explicit Value(bool b) noexcept;
  static Value uint(std::uint64_t u) noexcept;
  static Value integer(std::int64_t i) noexcept;
  // A float that is not finite is stored as null: a held value has none.
  static Value number(double d) noexcept;
  static Value string(std::string s);
  static Value string(std::string_view s);
  static Value string(const char* s);
  static Value array(Array a);
  // Members in any order; sorted here. A repeated key keeps the last value.
  static Value object(Members m);
  // Members already in ascending key order, each key once (the record
  // writers' tables are sorted at compile time); not sorted again.
  static Value sorted_object(Members m);

  Value(Value&&) noexcept;
  Value& operator=(Value&&) noexcept;
  Value(const Value& o);
  Value& operator=(const Value& o);
  ~Value();

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return *std::get<std::unique_ptr<Array>>(v_); }
  // Sorted by key bytes, each key once.
  const Members& as_object() const { return *std::get<std::unique_ptr<Members>>(v_); }

  // Object member lookup by exact key bytes (binary search); null if this is
  // not an object or the key is absent.
  const Value* find(std::string_view key) const noexcept;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
               std::unique_ptr<Array>, std::unique_ptr<Members>>
      v_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member& a, const Member& b) = default;
};

inline Value::Value() noexcept = default;
inline Value::Value(std::nullptr_t) noexcept {}
inline Value::Value(bool b) noexcept : v_(b) {}
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;
inline Value Value::uint(std::uint64_t u) noexcept {
  Value x;
  x.v_ = u;
  return x;
}
inline Value Value::integer(std::int64_t i) noexcept {
  Value x;
  x.v_ = i;
  return x;
}
inline Value Value::string(std::string s) {
  Value x;
  x.v_ = std::move(s);
  return x;
}
inline Value Value::string(std::string_view s) { return string(std::string(s)); }
inline Value Value::string(const char* s) { return string(std::string(s)); }
inline Value Value::array(Array a) {
  Value x;
  x.v_ = std::make_unique<Array>(std::move(a));
  return x;
}

// Builds an object member by member; `finish` sorts once. Writers of records
// use this so that a 143-field record costs one sort, not 143 inserts.
class ObjectBuilder {
 public:
  explicit ObjectBuilder(std::size_t expected = 0) { m_.reserve(expected); }
  ObjectBuilder& put(std::string key, Value v) {
    m_.push_back(Member{std::move(key), std::move(v)});
    return *this;
  }
  Value finish() && { return Value::object(std::move(m_)); }

 private:
  Members m_;
};

}  // namespace veltrane::json
