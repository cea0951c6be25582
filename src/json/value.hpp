// The JSON value every record is written into before it reaches Python.
//
// Immutable once built. Numbers keep their three kinds (unsigned, signed,
// float); an object keeps each key once, in ascending order of its UTF-8
// bytes, so walking it (conversion to Python, the compact text) follows that
// order whatever order the writer inserted keys in.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/blocks.hpp"

namespace veltrane::json {

// Sets `out` to `s`. Keys and the texts of prices and sizes are short: they
// are copied inside the string's own buffer with a few word moves, not
// through a call to memcpy, and a large answer has thousands. (Moving a
// short string costs such a call too, so readers build strings where they
// stay.)
inline void assign_text(std::string& out, std::string_view s) {
  const std::size_t len = s.size();
  if (len > 15 || out.capacity() < 15) {
    out.assign(s.data(), len);
    return;
  }
  // (`len`, not the size handed to the lambda: some library versions hand
  // over a grown capacity instead; none is needed here.)
  out.resize_and_overwrite(len, [src = s.data(), len](char* dst, std::size_t) noexcept {
    if (len >= 8) {  // two words that overlap cover 8 to 15 bytes
      std::uint64_t a, b;
      __builtin_memcpy(&a, src, 8);
      __builtin_memcpy(&b, src + len - 8, 8);
      __builtin_memcpy(dst, &a, 8);
      __builtin_memcpy(dst + len - 8, &b, 8);
    } else if (len >= 4) {
      std::uint32_t a, b;
      __builtin_memcpy(&a, src, 4);
      __builtin_memcpy(&b, src + len - 4, 4);
      __builtin_memcpy(dst, &a, 4);
      __builtin_memcpy(dst + len - 4, &b, 4);
    } else if (len != 0) {
      dst[0] = src[0];
      dst[len / 2] = src[len / 2];
      dst[len - 1] = src[len - 1];
    }
    return len;
  });
}

class Value;
using Array = std::vector<Value, BlockAllocator<Value>>;
struct Member;
using Members = std::vector<Member, BlockAllocator<Member>>;

enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

// A tagged union rather than a variant of pointers: arrays and objects hold
// their elements directly, so an object costs one allocation (its members),
// not two, and destroying one is a switch. A large answer has thousands of
// small objects, built on one thread and freed later on another.
class Value {
 public:
  // (Bodies below, after Member is complete.)
  Value() noexcept : kind_(Kind::Null) {}
  Value(std::nullptr_t) noexcept : kind_(Kind::Null) {}
  explicit Value(bool b) noexcept : kind_(Kind::Bool) { b_ = b; }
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

  Value(Value&& o) noexcept;
  Value& operator=(Value&& o) noexcept;
  Value(const Value& o);
  Value& operator=(const Value& o);
  ~Value();

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::Null; }

  // Asking for another kind than the value's is a broken invariant: it throws.
  bool as_bool() const { return check(Kind::Bool), b_; }
  std::uint64_t as_uint() const { return check(Kind::UInt), u_; }
  std::int64_t as_int() const { return check(Kind::Int), i_; }
  double as_float() const { return check(Kind::Float), f_; }
  const std::string& as_string() const { return check(Kind::String), s_; }
  const Array& as_array() const { return check(Kind::Array), a_; }
  // Sorted by key bytes, each key once.
  const Members& as_object() const { return check(Kind::Object), m_; }

  // Makes this value the string `s`, built in place (for readers that fill
  // a value where it stays).
  void set_string(std::string_view s);

  // Object member lookup by exact key bytes (binary search); null if this is
  // not an object or the key is absent.
  const Value* find(std::string_view key) const noexcept;

  friend bool operator==(const Value& a, const Value& b);

 private:
  void check(Kind k) const {
    if (kind_ != k) throw std::logic_error("JSON value read as another kind than it holds");
  }
  void destroy() noexcept;
  void take(Value&& o) noexcept;  // into a destroyed (or new) this

  Kind kind_;
  union {
    bool b_;
    std::uint64_t u_;
    std::int64_t i_;
    double f_;
    std::string s_;
    Array a_;
    Members m_;
  };
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member& a, const Member& b) = default;
};

inline void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::String: s_.~basic_string(); break;
    case Kind::Array: a_.~Array(); break;
    case Kind::Object: m_.~Members(); break;
    default: break;
  }
}
inline void Value::take(Value&& o) noexcept {
  kind_ = o.kind_;
  switch (kind_) {
    case Kind::String: ::new (&s_) std::string(std::move(o.s_)); break;
    case Kind::Array: ::new (&a_) Array(std::move(o.a_)); break;
    case Kind::Object: ::new (&m_) Members(std::move(o.m_)); break;
    case Kind::Bool: b_ = o.b_; break;
    case Kind::UInt: u_ = o.u_; break;
    case Kind::Int: i_ = o.i_; break;
    case Kind::Float: f_ = o.f_; break;
    case Kind::Null: break;
  }
}
inline Value::Value(Value&& o) noexcept { take(std::move(o)); }
inline Value& Value::operator=(Value&& o) noexcept {
  if (kind_ < Kind::String) {  // holds nothing `o` could be part of
    take(std::move(o));
  } else if (this != &o) {
    // `o` may live inside this value (an element taken out of its array):
    // move it aside before this value's contents go.
    Value moved(std::move(o));
    destroy();
    take(std::move(moved));
  }
  return *this;
}
inline Value::~Value() { destroy(); }
inline Value Value::uint(std::uint64_t u) noexcept {
  Value x;
  x.kind_ = Kind::UInt;
  x.u_ = u;
  return x;
}
inline Value Value::integer(std::int64_t i) noexcept {
  Value x;
  x.kind_ = Kind::Int;
  x.i_ = i;
  return x;
}
inline Value Value::string(std::string s) {
  Value x;
  ::new (&x.s_) std::string(std::move(s));
  x.kind_ = Kind::String;
  return x;
}
inline Value Value::string(std::string_view s) {
  Value x;
  x.set_string(s);
  return x;
}
inline void Value::set_string(std::string_view s) {
  destroy();
  ::new (&s_) std::string();
  kind_ = Kind::String;
  assign_text(s_, s);
}
inline Value Value::string(const char* s) { return string(std::string(s)); }
inline Value Value::array(Array a) {
  Value x;
  ::new (&x.a_) Array(std::move(a));
  x.kind_ = Kind::Array;
  return x;
}
inline Value Value::sorted_object(Members m) {
  Value x;
  ::new (&x.m_) Members(std::move(m));
  x.kind_ = Kind::Object;
  return x;
}

// Builds an object member by member; `finish` sorts once, so n members cost
// one sort, not n inserts. For objects whose keys are known only as they are
// put (request bodies, hand-written writers); the record writer needs none,
// its members already come in key order.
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
