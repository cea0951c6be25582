// The JSON value every record is written into before it reaches Python.
//
// Immutable once built. Numbers keep their three kinds (unsigned, signed,
// float); an object keeps each key once, in ascending order of its UTF-8
// bytes, so walking it (conversion to Python, the compact text) follows that
// order whatever order the writer inserted keys in.
//
// Storage. A value is 24 bytes: scalars and strings of up to 16 bytes are
// held inside it; longer strings, arrays and objects point into an arena
// (json/arena.hpp) that holds the whole tree they belong to. An object holds
// its values in one block and its keys in another, which the objects of one
// record type share: a list of records writes each key once, not once per
// record. A value is one of three things to its arena:
//   owning: it holds a reference (a tree's root, or a part copied or taken
//     out of a tree: copies share, as nothing ever changes);
//   scoped: built while a build scope is open, into that scope's arena, and
//     valid while the scope is; the scope's result takes a reference when it
//     leaves (leave(), below), and so does a copy;
//   nested: an element or member inside a tree, valid while the tree is.
//     Moving one out (std::move of an element, as a list answer is split
//     into records) shares the arena, so the part stays valid on its own.
// So building an answer is bumps in one arena, and freeing it is one
// reference going to zero, on whatever thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/arena.hpp"
#include "json/short_text.hpp"

namespace veltrane::json {

// Sets `out` to `s`. Keys and the texts of prices and sizes are short: they
// are copied inside the string's own buffer with a few word moves, not
// through a call to memcpy. (For readers that fill std::string members.)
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
struct Member;
// Elements and members of a container being built (Value::array, ::object).
using Array = std::vector<Value>;
using Members = std::vector<Member>;

enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

// The elements of an array value: a view that is valid while the value is.
class ArrayView {
 public:
  constexpr ArrayView() noexcept = default;
  constexpr ArrayView(const Value* p, std::size_t n) noexcept : p_(p), n_(n) {}
  const Value* begin() const noexcept { return p_; }
  const Value* end() const noexcept;
  std::size_t size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }
  const Value& operator[](std::size_t i) const noexcept;
  const Value& at(std::size_t i) const;
  const Value& front() const noexcept { return *p_; }
  const Value& back() const noexcept;
  friend bool operator==(const ArrayView& a, const ArrayView& b);

 private:
  const Value* p_ = nullptr;
  std::size_t n_ = 0;
};

// One member of an object value, as its view gives it.
struct MemberRef {
  std::string_view key;
  const Value& value;
};

// The members of an object value, in key order: a view that is valid while
// the value is.
class ObjectView {
 public:
  class iterator {
   public:
    using difference_type = std::ptrdiff_t;
    using value_type = MemberRef;
    iterator() noexcept = default;
    iterator(const std::string_view* k, const Value* v) noexcept : k_(k), v_(v) {}
    MemberRef operator*() const noexcept;
    iterator& operator++() noexcept;
    iterator operator++(int) noexcept {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.v_ == b.v_; }

   private:
    const std::string_view* k_ = nullptr;
    const Value* v_ = nullptr;
  };

  constexpr ObjectView() noexcept = default;
  constexpr ObjectView(const std::string_view* keys, const Value* values, std::size_t n) noexcept
      : keys_(keys), values_(values), n_(n) {}
  iterator begin() const noexcept { return {keys_, values_}; }
  iterator end() const noexcept;
  std::size_t size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }
  MemberRef operator[](std::size_t i) const noexcept;
  MemberRef at(std::size_t i) const;
  MemberRef front() const noexcept { return (*this)[0]; }
  MemberRef back() const noexcept { return (*this)[n_ - 1]; }
  // The keys and the values, each in key order.
  const std::string_view* keys() const noexcept { return keys_; }
  const Value* values() const noexcept { return values_; }
  friend bool operator==(const ObjectView& a, const ObjectView& b);

 private:
  const std::string_view* keys_ = nullptr;
  const Value* values_ = nullptr;
  std::size_t n_ = 0;
};

namespace detail {
struct Build;
}

class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  explicit Value(bool b) noexcept : kind_(Kind::Bool) { d_.p.b = b; }
  static Value uint(std::uint64_t u) noexcept;
  static Value integer(std::int64_t i) noexcept;
  // A float that is not finite is stored as null: a held value has none.
  static Value number(double d) noexcept;
  static Value string(std::string_view s);
  static Value string(const std::string& s) { return string(std::string_view(s)); }
  static Value string(const char* s) { return string(std::string_view(s)); }
  static Value array(Array a);
  // Members in any order; sorted here. A repeated key keeps the last value.
  // Keys are copied: they need to live only until the call returns.
  static Value object(Members m);
  // Members already in ascending key order, each key once (the record
  // writers' tables are sorted at compile time); not sorted again.
  static Value sorted_object(Members m);

  Value(Value&& o) noexcept { take(o); }
  Value& operator=(Value&& o) noexcept {
    if (this == &o) return *this;
    if (!(flags_ & kOwned)) {
      take(o);  // nothing of ours to let go of: a move into place
    } else if (o.storage() == nullptr) {
      // Nothing to share (a scalar, a short string, an empty container):
      // its bits, read before this value lets go of what may hold them.
      const Value bits = o.bits();
      drop();
      copy_bits(bits);
    } else {
      // `o` may live inside this value (an element taken out of its array):
      // it takes its own share before this value lets go of its own.
      Value moved(std::move(o));
      drop();
      steal(moved);
    }
    return *this;
  }
  Value(const Value& o) noexcept : kind_(o.kind_), flags_(o.flags_), size_(o.size_), d_(o.d_) {
    if (Arena* a = o.storage()) {
      a->add_ref();
      flags_ = kOwned;
    }
  }
  Value& operator=(const Value& o) noexcept {
    if (this != &o) *this = Value(o);
    return *this;
  }
  ~Value() { drop(); }

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::Null; }

  // Asking for another kind than the value's is a broken invariant: it throws.
  bool as_bool() const { return check(Kind::Bool), d_.p.b; }
  std::uint64_t as_uint() const { return check(Kind::UInt), d_.p.u; }
  std::int64_t as_int() const { return check(Kind::Int), d_.p.i; }
  double as_float() const { return check(Kind::Float), d_.p.f; }
  std::string_view as_string() const { return check(Kind::String), text(); }
  ArrayView as_array() const { return check(Kind::Array), ArrayView(d_.p.a, size_); }
  // Sorted by key bytes, each key once.
  ObjectView as_object() const {
    return check(Kind::Object), ObjectView(object_keys(), d_.p.a, size_);
  }

  // Makes this value the string `s`.
  void set_string(std::string_view s) { *this = string(s); }

  // Object member lookup by exact key bytes (binary search); null if this is
  // not an object or the key is absent.
  const Value* find(std::string_view key) const noexcept;

  friend bool operator==(const Value& a, const Value& b);

 private:
  friend struct detail::Build;
  static constexpr std::uint8_t kOwned = 1;
  static constexpr std::uint8_t kScoped = 2;
  static constexpr std::uint8_t kInline = 4;
  static constexpr std::size_t kInlineMax = 16;

  struct Ptr {
    union {
      bool b;
      std::uint64_t u;
      std::int64_t i;
      double f;
      const char* s;
      const Value* a;  // an array's elements, an object's values
    };
    Arena* arena;
  };
  union Data {
    Ptr p;
    char text[kInlineMax];
  };

  void check(Kind k) const {
    if (kind_ != k) throw std::logic_error("JSON value read as another kind than it holds");
  }
  // An object's values are preceded in their block by a pointer to its keys.
  const std::string_view* object_keys() const noexcept {
    return size_ == 0 ? nullptr : reinterpret_cast<const std::string_view* const*>(d_.p.a)[-1];
  }
  std::string_view text() const noexcept {
    return (flags_ & kInline) ? std::string_view(d_.text, size_) : std::string_view(d_.p.s, size_);
  }
  // The arena this value's string, elements or members are in; null for
  // scalars, inline strings and empty containers.
  Arena* storage() const noexcept {
    return kind_ >= Kind::String && !(flags_ & kInline) ? d_.p.arena : nullptr;
  }
  void drop() noexcept {
    if (flags_ & kOwned) d_.p.arena->release();
  }
  // A copy of the bits of a value without storage (nothing to count).
  Value bits() const noexcept {
    Value x;
    x.copy_bits(*this);
    return x;
  }
  void copy_bits(const Value& o) noexcept {
    kind_ = o.kind_;
    flags_ = o.flags_;
    size_ = o.size_;
    d_ = o.d_;
  }
  // The bits of `o`, which is left null without letting go of anything.
  void steal(Value& o) noexcept {
    kind_ = o.kind_;
    flags_ = o.flags_;
    size_ = o.size_;
    d_ = o.d_;
    o.kind_ = Kind::Null;
    o.flags_ = 0;
  }
  // Move construction: an owning value hands its reference over, a scoped
  // one stays scoped, a nested one is shared.
  void take(Value& o) noexcept {
    kind_ = o.kind_;
    flags_ = o.flags_;
    size_ = o.size_;
    d_ = o.d_;
    if (flags_ & (kOwned | kScoped)) {
      o.kind_ = Kind::Null;
      o.flags_ = 0;
    } else if (Arena* a = storage()) {
      a->add_ref();
      flags_ = kOwned;
    }
  }

  Kind kind_ = Kind::Null;
  std::uint8_t flags_ = 0;
  std::uint32_t size_ = 0;  // string bytes, elements, members
  Data d_{};
};
static_assert(sizeof(Value) == 24);

// A member of an object being built (Value::object, ::sorted_object).
struct Member {
  std::string_view key;
  Value value;
  friend bool operator==(const Member& a, const Member& b) {
    return a.key == b.key && a.value == b.value;
  }
};

inline const Value* ArrayView::end() const noexcept { return p_ + n_; }
inline const Value& ArrayView::operator[](std::size_t i) const noexcept { return p_[i]; }
inline const Value& ArrayView::back() const noexcept { return p_[n_ - 1]; }
inline ObjectView::iterator& ObjectView::iterator::operator++() noexcept {
  ++k_;
  ++v_;
  return *this;
}
inline ObjectView::iterator ObjectView::end() const noexcept { return {keys_ + n_, values_ + n_}; }
inline const Value& ArrayView::at(std::size_t i) const {
  if (i >= n_) throw std::out_of_range("JSON value element index out of range");
  return p_[i];
}
inline MemberRef ObjectView::iterator::operator*() const noexcept { return {*k_, *v_}; }
inline MemberRef ObjectView::operator[](std::size_t i) const noexcept { return {keys_[i], values_[i]}; }
inline MemberRef ObjectView::at(std::size_t i) const {
  if (i >= n_) throw std::out_of_range("JSON value member index out of range");
  return (*this)[i];
}

inline Value Value::uint(std::uint64_t u) noexcept {
  Value x;
  x.kind_ = Kind::UInt;
  x.d_.p.u = u;
  return x;
}
inline Value Value::integer(std::int64_t i) noexcept {
  Value x;
  x.kind_ = Kind::Int;
  x.d_.p.i = i;
  return x;
}

// Builds an object member by member; `finish` sorts once, so n members cost
// one sort, not n inserts. For objects whose keys are known only as they are
// put (request bodies, hand-written writers); the record writer needs none,
// its members already come in key order.
class ObjectBuilder {
 public:
  explicit ObjectBuilder(std::size_t expected = 0) { entries_.reserve(expected); }
  ObjectBuilder& put(std::string key, Value v) {
    entries_.emplace_back(std::move(key), std::move(v));
    return *this;
  }
  Value finish() &&;

 private:
  std::vector<std::pair<std::string, Value>> entries_;
};

namespace detail {

// The building blocks of the readers and writers in this library: values
// put straight into an arena's storage. Not for other code.
struct Build {
  // The outermost scope's result takes its own reference as it leaves.
  static Value leave(const BuildScope& scope, Value v) noexcept {
    if (scope.outermost() && (v.flags_ & Value::kScoped)) {
      v.d_.p.arena->add_ref();
      v.flags_ = Value::kOwned;
    }
    return v;
  }

  // A string built into `a`, the arena of the open scope (or one the caller
  // keeps alive until the value is placed).
  static void set_string(Value& out, Arena* a, std::string_view s) {
    Value x;
    x.kind_ = Kind::String;
    x.size_ = checked_size(s.size());
    if (s.size() <= Value::kInlineMax) {
      copy_short(x.d_.text, s.data(), s.size());
      x.flags_ = Value::kInline;
    } else {
      x.d_.p.s = a->copy(s);
      x.d_.p.arena = a;
      x.flags_ = Value::kScoped;
    }
    out.drop();
    out.steal(x);
  }

  // `out` made the string of the `n` (at most 16) bytes at the start of
  // the 16 bytes at `buf`, whose other bytes are zero.
  static void set_inline(Value& out, const char* buf, std::size_t n) noexcept {
    Value x;
    x.kind_ = Kind::String;
    x.size_ = static_cast<std::uint32_t>(n);
    x.flags_ = Value::kInline;
    std::memcpy(x.d_.text, buf, Value::kInlineMax);
    out.drop();
    out.steal(x);
  }

  // Moves `src` into the uninitialised slot `dst` inside a node of arena
  // `a`, as a nested value: a reference it held goes to `a` (or is given up
  // when it is `a`'s own), and a value of another arena is kept alive by `a`.
  static void place(Value* dst, Value& src, Arena* a) {
    ::new (dst) Value();
    dst->steal(src);
    settle(*dst, a);
  }
  // The same for a value already written into a node's slot.
  static void settle(Value& v, Arena* a) {
    Arena* s = v.storage();
    if (s != nullptr && s != a) {
      if (!(v.flags_ & Value::kOwned)) s->add_ref();
      a->adopt(s);
    } else if (s != nullptr && (v.flags_ & Value::kOwned)) {
      s->release();  // `a` is alive: whoever builds the node holds it
    }
    v.flags_ &= Value::kInline;
  }

  // Arrays and objects over nodes already filled and settled in `a`.
  static Value array_node(const Value* elements, std::size_t n, Arena* a, bool scoped) {
    Value x;
    x.kind_ = Kind::Array;
    x.size_ = checked_size(n);
    x.d_.p.a = elements;
    x.d_.p.arena = n != 0 ? a : nullptr;
    x.flags_ = n != 0 ? (scoped ? Value::kScoped : Value::kOwned) : 0;
    return x;
  }
  // The block of an object's `n` values in `a`, behind the pointer to its
  // `keys` (which the caller keeps alive as long as the object: static,
  // immortal, or in `a`). The values are not constructed.
  static Value* object_values(Arena* a, const std::string_view* keys, std::size_t n) {
    auto* block = static_cast<const std::string_view**>(a->allocate(sizeof(void*) + n * sizeof(Value)));
    block[0] = keys;
    return reinterpret_cast<Value*>(block + 1);
  }
  static Value object_node(const Value* values, std::size_t n, Arena* a, bool scoped) {
    Value x;
    x.kind_ = Kind::Object;
    x.size_ = checked_size(n);
    x.d_.p.a = values;
    x.d_.p.arena = n != 0 ? a : nullptr;
    x.flags_ = n != 0 ? (scoped ? Value::kScoped : Value::kOwned) : 0;
    return x;
  }

  // A nested copy of `src` into the uninitialised slot `dst`: for tables of
  // values in an immortal arena, or nested in the same node.
  static void copy_nested(Value* dst, const Value& src) noexcept {
    ::new (dst) Value();
    dst->kind_ = src.kind_;
    dst->flags_ = src.flags_ & Value::kInline;
    dst->size_ = src.size_;
    dst->d_ = src.d_;
  }

  static std::uint32_t checked_size(std::size_t n) {
    if (n > UINT32_MAX) throw std::length_error("JSON value too large");
    return static_cast<std::uint32_t>(n);
  }
};

}  // namespace detail

}  // namespace veltrane::json
