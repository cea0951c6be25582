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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  Value() noexcept { put(0, 0, 0); }
  Value(std::nullptr_t) noexcept { put(0, 0, 0); }
  explicit Value(bool b) noexcept { put(head(Kind::Bool, 0, 0), b ? 1 : 0, 0); }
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
    if (!(flags() & kOwned)) {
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
  Value(const Value& o) noexcept {
    copy_bits(o);
    if (Arena* a = o.storage()) {
      a->add_ref();
      set_flags(kOwned);
    }
  }
  Value& operator=(const Value& o) noexcept {
    if (this != &o) *this = Value(o);
    return *this;
  }
  ~Value() { drop(); }

  Kind kind() const noexcept { return static_cast<Kind>(head_ & 0xFF); }
  bool is_null() const noexcept { return kind() == Kind::Null; }

  // Asking for another kind than the value's is a broken invariant: it throws.
  bool as_bool() const { return check(Kind::Bool), w0() != 0; }
  std::uint64_t as_uint() const { return check(Kind::UInt), w0(); }
  std::int64_t as_int() const { return check(Kind::Int), static_cast<std::int64_t>(w0()); }
  double as_float() const { return check(Kind::Float), __builtin_bit_cast(double, w0()); }
  std::string_view as_string() const { return check(Kind::String), text(); }
  ArrayView as_array() const { return check(Kind::Array), ArrayView(pointer<Value>(), size()); }
  // Sorted by key bytes, each key once.
  ObjectView as_object() const {
    return check(Kind::Object), ObjectView(object_keys(), pointer<Value>(), size());
  }

  // Makes this value the string `s`.
  void set_string(std::string_view s) { *this = string(s); }

  // Object member lookup by exact key bytes (binary search); null if this is
  // not an object or the key is absent.
  const Value* find(std::string_view key) const noexcept;
  // The same, looking first at `hint`: where the key was found the last
  // time (the records of one list keep each key in one place). Updated to
  // where it is found.
  const Value* find(std::string_view key, std::uint32_t& hint) const noexcept;

  friend bool operator==(const Value& a, const Value& b);

 private:
  friend struct detail::Build;
  static constexpr std::uint8_t kOwned = 1;
  static constexpr std::uint8_t kScoped = 2;
  static constexpr std::uint8_t kInline = 4;
  static constexpr std::size_t kInlineMax = 16;

  // The layout: a head word (byte 0 the kind, byte 1 the flags, bytes 4-7
  // the size: string bytes, elements, members) and two data words (a
  // scalar, or the pointer to the string, elements or values and the arena
  // they are in, or a short string's bytes). Each is written whole, and the
  // data words at once: a value is often copied right after it was made,
  // and a wide load of bytes just stored narrowly stalls the processor.
  static constexpr std::uint64_t head(Kind k, std::uint8_t flags, std::uint32_t size) noexcept {
    return static_cast<std::uint64_t>(k) | std::uint64_t{flags} << 8 | std::uint64_t{size} << 32;
  }
  std::uint8_t flags() const noexcept { return static_cast<std::uint8_t>(head_ >> 8); }
  std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(head_ >> 32); }
  void set_flags(std::uint8_t f) noexcept { head_ = (head_ & ~std::uint64_t{0xFF00}) | std::uint64_t{f} << 8; }
  std::uint64_t w0() const noexcept {
    std::uint64_t w;
    __builtin_memcpy(&w, data_, 8);
    return w;
  }
  Arena* arena_word() const noexcept {
    Arena* a;
    __builtin_memcpy(&a, data_ + 8, 8);
    return a;
  }
  template <class T>
  const T* pointer() const noexcept {
    const T* p;
    __builtin_memcpy(&p, data_, 8);
    return p;
  }
  void put(std::uint64_t h, std::uint64_t w0, std::uint64_t w1) noexcept {
    head_ = h;
#if defined(__SSE2__)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(data_),
                     _mm_set_epi64x(static_cast<long long>(w1), static_cast<long long>(w0)));
#else
    __builtin_memcpy(data_, &w0, 8);
    __builtin_memcpy(data_ + 8, &w1, 8);
#endif
  }
  void put_pointer(std::uint64_t h, const void* p, Arena* a) noexcept {
    put(h, reinterpret_cast<std::uintptr_t>(p), reinterpret_cast<std::uintptr_t>(a));
  }
  void copy_data(const Value& o) noexcept {
#if defined(__SSE2__)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(data_),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(o.data_)));
#else
    __builtin_memcpy(data_, o.data_, 16);
#endif
  }

  void check(Kind k) const {
    if (kind() != k) throw std::logic_error("JSON value read as another kind than it holds");
  }
  // An object's values are preceded in their block by a pointer to its keys.
  const std::string_view* object_keys() const noexcept {
    return size() == 0 ? nullptr : reinterpret_cast<const std::string_view* const*>(pointer<Value>())[-1];
  }
  std::string_view text() const noexcept {
    return (flags() & kInline) ? std::string_view(data_, size()) : std::string_view(pointer<char>(), size());
  }
  // The arena this value's string, elements or members are in; null for
  // scalars, inline strings and empty containers.
  Arena* storage() const noexcept {
    return kind() >= Kind::String && !(flags() & kInline) ? arena_word() : nullptr;
  }
  [[gnu::always_inline]] void drop() noexcept {
    if (flags() & kOwned) arena_word()->release();
  }
  // A copy of the bits of a value without storage (nothing to count).
  Value bits() const noexcept {
    Value x;
    x.copy_bits(*this);
    return x;
  }
  void copy_bits(const Value& o) noexcept {
    head_ = o.head_;
    copy_data(o);
  }
  // The bits of `o`, which is left null without letting go of anything.
  void steal(Value& o) noexcept {
    copy_bits(o);
    o.head_ = 0;
  }
  // Move construction: an owning value hands its reference over, a scoped
  // one stays scoped, a nested one is shared.
  [[gnu::always_inline]] void take(Value& o) noexcept {
    copy_bits(o);
    if (flags() & (kOwned | kScoped)) {
      o.head_ = 0;
    } else if (Arena* a = storage()) {
      a->add_ref();
      set_flags(kOwned);
    }
  }

  // The bits of `o`, nothing counted (the builders' raw copies).
  struct BitsTag {};
  Value(BitsTag, const Value& o) noexcept : head_(o.head_) { copy_data(o); }

  std::uint64_t head_;
  alignas(8) char data_[16];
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
  x.put(head(Kind::UInt, 0, 0), u, 0);
  return x;
}
inline Value Value::integer(std::int64_t i) noexcept {
  Value x;
  x.put(head(Kind::Int, 0, 0), static_cast<std::uint64_t>(i), 0);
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
// The bits of a value settled in a node: what the readers keep on their
// stack of elements until the array closes (copied as plain bytes).
struct ValueBits {
  std::uint64_t words[3];
};
static_assert(sizeof(ValueBits) == sizeof(Value));

struct Build {
  using V = Value;

  // `v` settled as a nested value of arena `a` (as place() does), its bits
  // into `out`; `v` is left null.
  static void to_bits(Value& v, Arena* a, ValueBits& out) {
    settle(v, a);
    __builtin_memcpy(&out, &v, sizeof(Value));
    v.head_ = 0;
  }
  // An array over `n` such bits, copied into `a`.
  static Value array_of_bits(const ValueBits* bits, std::size_t n, Arena* a) {
    if (n == 0) return array_node(nullptr, 0, nullptr, false);
    void* node = a->allocate(n * sizeof(Value));
    __builtin_memcpy(node, bits, n * sizeof(Value));
    return array_node(static_cast<const Value*>(node), n, a, true);
  }

  // The outermost scope's result takes its own reference as it leaves.
  static Value leave(const BuildScope& scope, Value v) noexcept {
    if (scope.outermost() && (v.flags() & V::kScoped)) {
      v.arena_word()->add_ref();
      v.set_flags(V::kOwned);
    }
    return v;
  }

  // Scalars, written in place.
  static void set_null(Value& out) noexcept {
    out.drop();
    out.put(0, 0, 0);
  }
  static void set_bool(Value& out, bool b) noexcept {
    out.drop();
    out.put(V::head(Kind::Bool, 0, 0), b ? 1 : 0, 0);
  }
  static void set_uint(Value& out, std::uint64_t u) noexcept {
    out.drop();
    out.put(V::head(Kind::UInt, 0, 0), u, 0);
  }
  static void set_int(Value& out, std::int64_t i) noexcept {
    out.drop();
    out.put(V::head(Kind::Int, 0, 0), static_cast<std::uint64_t>(i), 0);
  }
  // Not finite: null, as Value::number.
  static void set_float(Value& out, double d) noexcept {
    out.drop();
    if (__builtin_isfinite(d))
      out.put(V::head(Kind::Float, 0, 0), __builtin_bit_cast(std::uint64_t, d), 0);
    else
      out.put(0, 0, 0);
  }

  // A string built into `a`, the arena of the open scope (or one the caller
  // keeps alive until the value is placed); written in place.
  static void set_string(Value& out, Arena* a, std::string_view s) {
    const std::size_t n = s.size();
    if (n <= V::kInlineMax) {
      std::uint64_t w0, w1;
      short_words(s.data(), n, w0, w1);
      out.drop();
      out.put(V::head(Kind::String, V::kInline, static_cast<std::uint32_t>(n)), w0, w1);
    } else {
      const std::uint32_t size = checked_size(n);
      const char* copy = a->copy(s);
      out.drop();
      out.put_pointer(V::head(Kind::String, V::kScoped, size), copy, a);
    }
  }
  // The `n` (at most 16) bytes at `p` as the two words of an inline string
  // (zero above `n`), read without going past them.
  static void short_words(const char* p, std::size_t n, std::uint64_t& w0, std::uint64_t& w1) noexcept {
    std::uint64_t a = 0, b = 0;
    if (n >= 8) {
      __builtin_memcpy(&a, p, 8);
      if (n > 8) {
        __builtin_memcpy(&b, p + n - 8, 8);
        b >>= 8 * (16 - n);
      }
    } else if (n >= 4) {
      std::uint32_t lo, hi;
      __builtin_memcpy(&lo, p, 4);
      __builtin_memcpy(&hi, p + n - 4, 4);
      a = lo | std::uint64_t{hi} << (8 * (n - 4));
    } else if (n != 0) {
      a = std::uint64_t{static_cast<unsigned char>(p[0])} |
          std::uint64_t{static_cast<unsigned char>(p[n / 2])} << (8 * (n / 2)) |
          std::uint64_t{static_cast<unsigned char>(p[n - 1])} << (8 * (n - 1));
    }
    w0 = a;
    w1 = b;
  }

  // `out` made `v`, a value just made (no part of `out`): a move in place.
  [[gnu::always_inline]] static void assign(Value& out, Value&& v) noexcept {
    out.drop();
    out.take(v);
  }

  // `out` made the string of the `n` (at most 16) bytes at the start of
  // the 16 bytes at `buf`, whose other bytes are zero.
  static void set_inline(Value& out, const char* buf, std::size_t n) noexcept {
    out.drop();
    out.head_ = V::head(Kind::String, V::kInline, static_cast<std::uint32_t>(n));
    __builtin_memcpy(out.data_, buf, V::kInlineMax);
  }
#if defined(__SSE2__)
  // The same from the 16 bytes in `bytes`.
  static void set_inline(Value& out, __m128i bytes, std::size_t n) noexcept {
    out.drop();
    out.head_ = V::head(Kind::String, V::kInline, static_cast<std::uint32_t>(n));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data_), bytes);
  }
#endif

  // Moves `src` into the uninitialised slot `dst` inside a node of arena
  // `a`, as a nested value: a reference it held goes to `a` (or is given up
  // when it is `a`'s own), and a value of another arena is kept alive by `a`.
  static void place(Value* dst, Value& src, Arena* a) {
    ::new (dst) Value(V::BitsTag{}, src);
    src.head_ = 0;
    settle(*dst, a);
  }
  // The same for a value already written into a node's slot.
  static void settle(Value& v, Arena* a) {
    Arena* s = v.storage();
    if (s == nullptr) {
      if (v.flags() & ~V::kInline) v.set_flags(v.flags() & V::kInline);
      return;
    }
    if (s != a) {
      if (!(v.flags() & V::kOwned)) s->add_ref();
      a->adopt(s);
    } else if (v.flags() & V::kOwned) {
      s->release();  // `a` is alive: whoever builds the node holds it
    }
    v.set_flags(0);
  }

  // Arrays and objects over nodes already filled and settled in `a`.
  static Value array_node(const Value* elements, std::size_t n, Arena* a, bool scoped) {
    Value x;
    const std::uint8_t f = n != 0 ? (scoped ? V::kScoped : V::kOwned) : 0;
    x.put_pointer(V::head(Kind::Array, f, checked_size(n)), elements, n != 0 ? a : nullptr);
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
    const std::uint8_t f = n != 0 ? (scoped ? V::kScoped : V::kOwned) : 0;
    x.put_pointer(V::head(Kind::Object, f, checked_size(n)), values, n != 0 ? a : nullptr);
    return x;
  }

  // A nested copy of `src` into the uninitialised slot `dst`: for tables of
  // values in an immortal arena, or nested in the same node.
  static void copy_nested(Value* dst, const Value& src) noexcept {
    ::new (dst) Value(V::BitsTag{}, src);
    if (src.flags() & ~V::kInline) dst->set_flags(src.flags() & V::kInline);
  }

  static std::uint32_t checked_size(std::size_t n) {
    if (n > UINT32_MAX) throw std::length_error("JSON value too large");
    return static_cast<std::uint32_t>(n);
  }
};

}  // namespace detail

}  // namespace veltrane::json
