// Records: plain C++ structs, each described once, read from JSON text and
// written as a json::Value by the generic code below; the Python record
// classes are made from the same description.
//
// A record description is the struct with three static members: its name,
// its options (may be left out), and one row per field.
//
//   struct OrderBook {
//     std::string market;
//     std::vector<OrderLevel> bids;
//     std::optional<bool> negRisk;   // absent or null -> nullopt
//     std::string tickSize;          // read by a hook
//     std::optional<std::string> hash;
//
//     static constexpr std::string_view json_name = "OrderBook";
//     static constexpr json::RecordOptions json_options{
//         .class_name = "Book", .naming = json::Naming::SnakeCase};
//     static constexpr auto json_fields() {
//       return std::array{
//           json::field<&OrderBook::market>("market"),  // required
//           json::field<&OrderBook::bids>("bids"),      // required list
//           // optional, and the array form may end before it:
//           json::field<&OrderBook::negRisk>("negRisk", json::Presence::Defaulted),
//           json::field<&OrderBook::tickSize, read_tick_text>("tickSize").fixed("tick"),
//           json::field<&OrderBook::hash>("hash").unexposed(),
//       };
//     }
//   };
//
//   bool read_tick_text(json::Reader& r, std::string& out) {
//     json::Value v;
//     if (!r.read_value(v)) return false;
//     if (v.kind() == json::Kind::String) { out = v.as_string(); return true; }
//     if (json::is_number(v)) { out = json::number_text(v); return true; }
//     return r.fail("expected string or number for tick size");  // positioned by the record
//   }
//
// `json_name` names the record in the reader's messages ("struct OrderBook",
// "struct OrderBook with 5 elements") and is its Python class name unless the
// options give another.
//
// `json_options`, a json::RecordOptions (a record without one takes the
// defaults): `class_name`, the Python class's name when it is not json_name;
// `naming`, how attribute names are made from keys: Naming::AsKey (the key as
// it is, the default) or Naming::SnakeCase ("negRisk" -> "neg_risk"). Both
// names are string literals: the Python class takes them as C strings.
// `skipped_number_eof`: a number cut off by the end of the text inside an
// undeclared member's value fails with "EOF while parsing a value", as a
// read number does, instead of "invalid number" (the catalogue's rule).
//
// `json_fields()`, one row per field in declaration order, which is also the
// order of the array form:
//   json::field<&R::member>("key"[, presence]): the key as sent (compared
//     byte for byte after unescaping; a record declares each key once, checked
//     at compile time). The member's type chooses how the value is read and
//     written, through json::Codec<T> (json/codecs.hpp).
//   json::field<&R::member, read_fn, write_fn>("key"): `bool read_fn(
//     json::Reader&, T&)` and `json::Value write_fn(const T&)` replace the
//     Codec for this field (nullptr for the one not replaced). A read hook
//     reads exactly one JSON value; a message it gives Reader::fail is
//     positioned where the record's reader stops.
// How the Python class shows the fields: one attribute per field, named by
// the record's naming rule from the key, in declaration order. An attribute
// reads the held value by the lookup rule: the camelCase form of its name
// first ("condition_id" -> "conditionId"), then the name as written; the
// first key present wins, even when its value is null. A row may change
// that:
//   .named("attr"): another attribute name, same lookup rule.
//   .fixed("attr"): another attribute name that reads exactly this field's
//     key and tries nothing else (for keys the rule cannot reach, such as
//     "questionID" or a one-letter key).
//   .at(n): the attribute's place, 1 for the first. When any row of a record
//     has a place, the class has exactly the attributes of the rows that have
//     one, in that order; the other fields reach Python through to_dict and
//     str only.
//   .unexposed(): no Python attribute for the field; it is still read,
//     written, and shown by to_dict and str.
//   .written("key"): the key the writer gives the field when it is not the
//     key read ("activeUsers" read, "active_users" written); the written
//     object's keys stand in the order of the written keys. The attribute
//     lookup rule reaches such a key through the name as written; a fixed
//     attribute still reads the key as read.
//
// Presence: Required (the default, except for std::optional members) fails
// with "missing field `key`" when the object lacks the key; Optional leaves
// the member as it was default-constructed when the key is absent, but the
// array form must still hold its element; Defaulted also leaves the member as
// constructed and, in the array form, takes that default when the array has
// already ended (list members that may be left out, OrderBook.negRisk above).
//
// Rules every record follows: an object (keys compared byte for byte after
// unescaping; undeclared keys skipped whole, however deep; a declared key
// given twice fails with "duplicate field `key`" before its value is looked
// at; the first missing required field in declaration order fails) or an
// array of the fields in declaration order ("invalid length N, expected
// struct X with M elements"); anything else is "invalid type: <found>,
// expected struct X". Arrays and objects that are read take one level of a
// nesting allowance of 128 ("recursion limit exceeded" on the 128th);
// skipped values take none and are walked without recursion.
//
// A record is read in two ways, and written in one:
//
//   std::expected<OrderBook, json::Error> book = json::from_body<OrderBook>(body);
//   json::Value out = json::to_value(*book);   // every field, keys sorted, absent as null
//
//   // The same value in one pass, when only the value is wanted (the
//   // clients): no C++ record or list in between.
//   std::expected<json::Value, json::Error> same = json::value_from_text<OrderBook>(text);
//
// Both readings run the same walks over the object and the array form, so
// they give the same errors at the same places; they differ only in the sink
// that takes field i's value (into the struct's member, or into the member of
// the object the writer would make).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/codecs.hpp"
#include "json/lexer.hpp"
#include "json/value.hpp"

namespace veltrane::json {

// A struct with a record description (above).
template <class R>
concept Record = requires {
  { R::json_name } -> std::convertible_to<std::string_view>;
  R::json_fields();
};

// ---- Record tables -------------------------------------------------------------

// Whether a field may be left out (see the header comment).
enum class Presence : std::uint8_t { Required, Optional, Defaulted };

// One row of a record table, made by json::field<>() and refined by named(),
// fixed(), at() and unexposed(). The three functions read and write the
// member; the rest is how it appears in the text and in Python.
template <class R>
struct Field {
  std::string_view key;
  Presence presence = Presence::Required;
  bool (*read)(Reader&, R&) = nullptr;
  Value (*write)(const R&) = nullptr;
  // read, then write, fused: the member's value as the writer gives it.
  bool (*read_value)(Reader&, Value&) = nullptr;
  // How the record's Python class shows the field: its attribute name (empty:
  // made from the key by the record's naming rule), whether the attribute
  // reads exactly this key (else the camelCase form of its name, then the
  // name itself), its place among the attributes (0: declaration order), and
  // whether it is an attribute at all (an unexposed field is still read,
  // written, and seen by to_dict and str).
  std::string_view attr{};
  bool fixed_key = false;
  std::uint16_t attr_pos = 0;
  bool exposed = true;
  // The key in the written object; empty: `key`.
  std::string_view written_key{};

  constexpr Field named(std::string_view name) const {
    Field f = *this;
    f.attr = name;
    return f;
  }
  constexpr Field fixed(std::string_view name) const {
    Field f = *this;
    f.attr = name;
    f.fixed_key = true;
    return f;
  }
  constexpr Field at(std::uint16_t position) const {
    Field f = *this;
    f.attr_pos = position;
    return f;
  }
  constexpr Field unexposed() const {
    Field f = *this;
    f.exposed = false;
    return f;
  }
  constexpr Field written(std::string_view name) const {
    Field f = *this;
    f.written_key = name;
    return f;
  }
  // The key the writer gives the field.
  constexpr std::string_view out_key() const { return written_key.empty() ? key : written_key; }
};

// How a record's attribute names are made from its keys.
enum class Naming : std::uint8_t {
  AsKey,      // the key as it is ("condition_id")
  SnakeCase,  // camelCase keys in snake_case ("conditionId" -> "condition_id")
};

// Record-level options, an optional `static constexpr json::RecordOptions
// json_options` member of the record; a record without one takes these.
struct RecordOptions {
  std::string_view class_name{};  // the Python class; empty: the record's json_name
  Naming naming = Naming::AsKey;
  // How the value of an undeclared member reports a number that the end of
  // the text cuts off where a digit is due ("-", "1.", "1e+"): "invalid
  // number" (false), or "EOF while parsing a value" as a number that is read
  // does (true; the catalogue's records).
  bool skipped_number_eof = false;
};

namespace detail {

// A value made on first use and never freed (nothing it points to is freed
// at exit), without a function-local static's guard: records are read on a
// blocking call's own thread, and a fork while another thread held such a
// guard would leave it held in the child for ever. Two threads may make it
// at once: one is kept, the other left unused.
template <class T, class Make>
const T* made_once(std::atomic<const T*>& slot, Make make) {
  const T* have = slot.load(std::memory_order_acquire);
  if (have != nullptr) return have;
  const T* made = make();
  if (slot.compare_exchange_strong(have, made, std::memory_order_acq_rel, std::memory_order_acquire))
    return made;
  return have;
}

}  // namespace detail

namespace detail {
template <class R>
constexpr RecordOptions record_options() {
  if constexpr (requires { R::json_options; })
    return R::json_options;
  else
    return RecordOptions{};
}

template <class M>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
  using record = C;
  using type = T;
};
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <auto M, auto Hook>
bool read_member(Reader& r, typename member_traits<decltype(M)>::record& rec) {
  using T = typename member_traits<decltype(M)>::type;
  if constexpr (std::is_same_v<decltype(Hook), std::nullptr_t>)
    return Codec<T>::read(r, rec.*M);
  else
    return Hook(r, rec.*M);
}
template <auto M, auto Hook>
Value write_member(const typename member_traits<decltype(M)>::record& rec) {
  using T = typename member_traits<decltype(M)>::type;
  if constexpr (std::is_same_v<decltype(Hook), std::nullptr_t>)
    return Codec<T>::write(rec.*M);
  else
    return Hook(rec.*M);
}
// Forced inline where the compiler inlines at all. At -Og (the sanitizer
// builds) GCC turns the call through the field table into a direct call but
// runs no inliner after that, and a forced inline it did not do is an error.
#ifdef VELTRANE_NO_FORCED_INLINE
#define VELTRANE_FIELD_INLINE inline
#else
#define VELTRANE_FIELD_INLINE [[gnu::always_inline]] inline
#endif
template <auto M, auto ReadHook, auto WriteHook>
VELTRANE_FIELD_INLINE bool read_member_value(Reader& r, Value& out) {
  using T = typename member_traits<decltype(M)>::type;
  if constexpr (std::is_same_v<decltype(ReadHook), std::nullptr_t> &&
                std::is_same_v<decltype(WriteHook), std::nullptr_t>) {
    return read_value_in<T>(r, out);
  } else {
    T v{};
    bool ok;
    if constexpr (std::is_same_v<decltype(ReadHook), std::nullptr_t>)
      ok = Codec<T>::read(r, v);
    else
      ok = ReadHook(r, v);
    if (!ok) return false;
    if constexpr (std::is_same_v<decltype(WriteHook), std::nullptr_t> &&
                  std::is_same_v<T, std::optional<Value>>)
      out = v ? std::move(*v) : Value();  // what the writer gives, without a deep copy
    else if constexpr (std::is_same_v<decltype(WriteHook), std::nullptr_t>)
      out = Codec<T>::write(v);
    else
      out = WriteHook(v);
    return true;
  }
}
}  // namespace detail

// One row of a record table. `ReadHook` (bool(Reader&, T&)) and `WriteHook`
// (Value(const T&)) replace the member type's Codec for this field.
template <auto Member, auto ReadHook = nullptr, auto WriteHook = nullptr>
constexpr Field<typename detail::member_traits<decltype(Member)>::record> field(
    std::string_view key,
    Presence presence =
        detail::is_optional<typename detail::member_traits<decltype(Member)>::type>
            ? Presence::Optional
            : Presence::Required) {
  return {key, presence, &detail::read_member<Member, ReadHook>,
          &detail::write_member<Member, WriteHook>,
          &detail::read_member_value<Member, ReadHook, WriteHook>};
}

namespace detail {

// A record's names in the reader's messages: "struct Name" and "struct Name
// with 3 elements". Made here once, not in each record's code.
std::string struct_type_text(std::string_view name);
std::string struct_length_text(std::string_view name, std::size_t elements);

// What the reader and writer derive from a record's table at compile time.
template <class R>
struct RecordMeta {
  static constexpr auto fields = R::json_fields();
  static constexpr std::size_t size = fields.size();
  static_assert(size > 0 && size < 65535, "a record has between 1 and 65534 fields");

  static constexpr std::size_t max_len = [] {
    std::size_t m = 0;
    for (const auto& f : fields) m = std::max(m, f.key.size());
    return m;
  }();

  // Field indices ordered by key length (declaration order within a length),
  // and where each length starts in that order.
  static constexpr std::array<std::uint16_t, size> by_len = [] {
    std::array<std::uint16_t, size> a{};
    std::size_t n = 0;
    for (std::size_t len = 0; len <= max_len; ++len)
      for (std::size_t i = 0; i < size; ++i)
        if (fields[i].key.size() == len) a[n++] = static_cast<std::uint16_t>(i);
    return a;
  }();
  static constexpr std::array<std::uint16_t, max_len + 2> len_start = [] {
    std::array<std::uint16_t, max_len + 2> s{};
    std::size_t j = 0;
    for (std::size_t len = 0; len <= max_len + 1; ++len) {
      while (j < size && fields[by_len[j]].key.size() < len) ++j;
      s[len] = static_cast<std::uint16_t>(j);
    }
    return s;
  }();
  // Field indices in ascending order of written key bytes: the writer's order.
  static constexpr std::array<std::uint16_t, size> by_key = [] {
    std::array<std::uint16_t, size> a{};
    for (std::size_t i = 0; i < size; ++i) a[i] = static_cast<std::uint16_t>(i);
    for (std::size_t i = 1; i < size; ++i)  // insertion sort: tables are small
      for (std::size_t j = i; j > 0 && fields[a[j]].out_key() < fields[a[j - 1]].out_key(); --j)
        std::swap(a[j], a[j - 1]);
    return a;
  }();
  // The written object's keys, in its order: one table for every object
  // of the record type.
  static constexpr std::array<std::string_view, size> written_keys = [] {
    std::array<std::string_view, size> a{};
    for (std::size_t j = 0; j < size; ++j) a[j] = fields[by_key[j]].out_key();
    return a;
  }();
  // Where each field's member sits in the written object.
  static constexpr std::array<std::uint16_t, size> key_pos = [] {
    std::array<std::uint16_t, size> a{};
    for (std::size_t j = 0; j < size; ++j) a[by_key[j]] = static_cast<std::uint16_t>(j);
    return a;
  }();
  static constexpr bool keys_unique = [] {
    for (std::size_t i = 0; i < size; ++i)
      for (std::size_t j = i + 1; j < size; ++j)
        if (fields[i].key == fields[j].key) return false;
    return true;
  }();
  static_assert(keys_unique, "a record declares each key once");
  static constexpr bool written_keys_unique = [] {
    for (std::size_t i = 1; i < size; ++i)
      if (fields[by_key[i - 1]].out_key() == fields[by_key[i]].out_key()) return false;
    return true;
  }();
  static_assert(written_keys_unique, "a record writes each key once");

  // Each key in its quotes, as a key usually stands in the text (`"key"`),
  // one after another, with 16 bytes to spare at the end for whole-vector
  // compares; and where each starts.
  static constexpr std::size_t quoted_bytes = [] {
    std::size_t n = 16;
    for (const auto& f : fields) n += f.key.size() + 2;
    return n;
  }();
  static constexpr std::array<char, quoted_bytes> quoted = [] {
    std::array<char, quoted_bytes> a{};
    std::size_t n = 0;
    for (const auto& f : fields) {
      a[n++] = '"';
      for (char c : f.key) a[n++] = c;
      a[n++] = '"';
    }
    return a;
  }();
  static constexpr std::array<std::uint32_t, size> quoted_at = [] {
    std::array<std::uint32_t, size> a{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < size; ++i) {
      a[i] = static_cast<std::uint32_t>(n);
      n += fields[i].key.size() + 2;
    }
    return a;
  }();

  // Keys are short: compared a word at a time, without a call to memcmp.
  static bool same(const char* a, const char* b, std::size_t n) noexcept {
    for (; n >= 8; a += 8, b += 8, n -= 8) {
      std::uint64_t x, y;
      std::memcpy(&x, a, 8);
      std::memcpy(&y, b, 8);
      if (x != y) return false;
    }
    if (n >= 4) {  // two overlapping 4-byte words cover 4 to 7 bytes
      std::uint32_t x0, y0, x1, y1;
      std::memcpy(&x0, a, 4);
      std::memcpy(&y0, b, 4);
      std::memcpy(&x1, a + n - 4, 4);
      std::memcpy(&y1, b + n - 4, 4);
      return x0 == y0 && x1 == y1;
    }
    for (std::size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  static int find(std::string_view key, std::size_t hint) noexcept {
    const std::size_t n = key.size();
    if (hint < size && fields[hint].key.size() == n && same(fields[hint].key.data(), key.data(), n))
      return static_cast<int>(hint);
    if (n > max_len) return -1;
    for (std::size_t i = len_start[n]; i < len_start[n + 1]; ++i) {
      const auto& f = fields[by_len[i]];
      if (same(f.key.data(), key.data(), n)) return by_len[i];
    }
    return -1;
  }

  static const std::string& type_text() {
    static constinit std::atomic<const std::string*> text{nullptr};
    return *made_once(text, [] { return new std::string(struct_type_text(R::json_name)); });
  }
  static const std::string& length_text() {
    static constinit std::atomic<const std::string*> text{nullptr};
    return *made_once(text, [] { return new std::string(struct_length_text(R::json_name, size)); });
  }
};

std::string missing_field_message(std::string_view key);
std::string duplicate_field_message(std::string_view key);
std::string invalid_length_message(std::size_t n, std::string_view expected);

// ---- The walks ---------------------------------------------------------------------
//
// Both readings share the walks; a sink says where field values go:
//   bool read(Reader& r, std::size_t i): reads field i's value at r's position;

// Calls f(i) for field i. For a record of a few fields, i comes as a
// std::integral_constant, so that f's call of the field's function is a
// direct call the compiler can inline instead of one through the table: the
// levels of an order book are thousands of two-field records per answer, and
// a few compares cost less there than an indirect call. Larger records index
// the table.
inline constexpr std::size_t kDirectFieldCalls = 8;

template <class R, class F>
bool with_field(std::size_t i, F&& f) {
  if constexpr (RecordMeta<R>::size <= kDirectFieldCalls) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool ok = false;
      (void)((i == I && (ok = f(std::integral_constant<std::size_t, I>{}), true)) || ...);
      return ok;
    }(std::make_index_sequence<RecordMeta<R>::size>{});
  } else {
    return f(i);
  }
}

// Into the members of a C++ record (from_text). A field left out keeps the
// value the member was default-constructed with.
template <class R>
struct IntoRecord {
  R& out;

  bool read(Reader& r, std::size_t i) {
    return with_field<R>(i, [&](auto f) { return RecordMeta<R>::fields[f].read(r, out); });
  }
};

// The values the writer gives a default record, in written key order, built
// once per record type into an immortal arena: what a field left out is
// written as.
template <class R>
const Value* blank_values() {
  using M = RecordMeta<R>;
  static constinit std::atomic<const Value*> table{nullptr};
  return made_once(table, [] {
    Arena* arena = Arena::create_immortal(M::size * sizeof(Value) * 2);
    BuildScope scope(arena);
    const R blank{};
    Value* values = arena->allocate_array<Value>(M::size);
    for (std::size_t j = 0; j < M::size; ++j) {
      Value v = M::fields[M::by_key[j]].write(blank);
      detail::Build::place(&values[j], v, arena);
    }
    return static_cast<const Value*>(values);
  });
}

// Into the values of the object the writer makes of the record
// (value_from_text), laid out in the reader's arena from the start: the
// record type's keys, the blank values of fields left out, and each field
// read replaces its value in place.
template <class R>
class IntoValue {
  using M = RecordMeta<R>;

 public:
  explicit IntoValue(Arena* arena)
      : arena_(arena), values_(Build::object_values(arena, M::written_keys.data(), M::size)) {
    const Value* blank = blank_values<R>();
    for (std::size_t j = 0; j < M::size; ++j) Build::copy_nested(&values_[j], blank[j]);
  }
  IntoValue(const IntoValue&) = delete;
  IntoValue& operator=(const IntoValue&) = delete;
  // A walk that failed lets go of what its fields took.
  ~IntoValue() {
    if (values_ != nullptr)
      for (std::size_t j = 0; j < M::size; ++j) values_[j].~Value();
  }

  bool read(Reader& r, std::size_t i) {
    return with_field<R>(i, [&](auto f) { return M::fields[f].read_value(r, values_[M::key_pos[f]]); });
  }
  // The object, once the walk succeeded.
  Value take() {
    for (std::size_t j = 0; j < M::size; ++j) Build::settle(values_[j], arena_);
    Value* v = values_;
    values_ = nullptr;
    return Build::object_node(v, M::size, arena_, true);
  }

 private:
  Arena* arena_;
  Value* values_;
};

template <class R>
using SeenFields = std::array<std::uint64_t, (RecordMeta<R>::size + 63) / 64>;

template <std::size_t N>
inline bool field_seen(const std::array<std::uint64_t, N>& seen, std::size_t i) {
  return seen[i / 64] >> (i % 64) & 1;
}

// The required fields, as bits of SeenFields.
template <class R>
inline constexpr SeenFields<R> kRequired = [] {
  SeenFields<R> m{};
  for (std::size_t i = 0; i < RecordMeta<R>::size; ++i)
    if (RecordMeta<R>::fields[i].presence == Presence::Required)
      m[i / 64] |= std::uint64_t{1} << (i % 64);
  return m;
}();

// After the members: the first missing required field in declaration order
// fails.
template <class R>
bool missing_fields(Reader& r, const SeenFields<R>& seen) {
  using M = RecordMeta<R>;
  for (std::size_t w = 0; w < seen.size(); ++w) {
    if ((seen[w] & kRequired<R>[w]) == kRequired<R>[w]) continue;
    for (std::size_t i = w * 64; i < M::size; ++i)
      if (!field_seen(seen, i) && M::fields[i].presence == Presence::Required)
        return r.fail(missing_field_message(M::fields[i].key));
  }
  return true;
}

// The members of an object form, up to its closing brace: each declared key
// once (a repeat fails before its value is read), undeclared keys skipped
// whole; then the first missing required field in declaration order fails.
// (A field left out is left to the sink: both keep what the writer gives a
// default record.)
//
// The bytes between the values of one record (whitespace, commas, keys,
// colons) are remembered as the record type's shape in the reader, and the
// next records of the type are first matched against them whole: a match
// reads exactly what the steps below would, and the first difference hands
// over to them from where it stands.
template <class R, class Sink>
bool walk_object_members(Reader& r, Sink& sink) {
  using M = RecordMeta<R>;
  constexpr bool number_eof = record_options<R>().skipped_number_eof;
  SeenFields<R> seen{};
  std::size_t hint = 0;  // members usually come in declaration order
  bool first = true;
  Reader::Shape* const shape = r.shape(&M::fields);
  const bool recording = shape != nullptr && !shape->ready && shape->walks > 1;
  if (recording) {
    shape->steps.clear();
  } else if (shape != nullptr && shape->ready) {
    const Reader::Shape::Step* step = shape->steps.data();
    const Reader::Shape::Step* const steps_end = step + shape->steps.size();
    for (; step != steps_end; ++step) {
      if (!r.take_bytes(step->bytes, step->len)) break;
      first = false;
      if (step->field < 0) {
        if (!r.skip_value(number_eof)) return false;
        continue;
      }
      const std::size_t i = static_cast<std::size_t>(step->field);  // each once in a shape
      seen[i / 64] |= std::uint64_t{1} << (i % 64);
      if (!sink.read(r, i)) return false;
      hint = i + 1;
    }
    if (step == steps_end && r.take_bytes(shape->tail, shape->tail_len)) {
      r.set_position(r.position() - 1);  // the closing brace, left for the closing check
      return missing_fields<R>(r, seen);
    }
  }
  for (;; first = false) {
    const char* before = r.position();
    std::size_t i;
    if (hint < M::size && r.take_key(first, M::quoted.data() + M::quoted_at[hint],
                                      M::fields[hint].key.size() + 2)) {
      i = hint;  // the expected key, compared in place
    } else {
      bool more = false;
      std::string_view key;
      if (!(first ? r.first_key(more, key) : r.later_key(more, key))) return false;
      if (!more) {
        if (recording) {
          shape->tail = before;
          shape->tail_len = static_cast<std::uint32_t>(r.position() + 1 - before);
          shape->ready = true;
        }
        break;
      }
      const int idx = M::find(key, hint);
      if (idx < 0) {
        if (!r.parse_colon()) return false;
        if (recording) {
          (void)r.peek();
          shape->steps.push_back({before, static_cast<std::uint32_t>(r.position() - before), -1});
        }
        if (!r.skip_value(number_eof)) return false;
        continue;
      }
      i = static_cast<std::size_t>(idx);
    }
    if (field_seen(seen, i)) return r.fail(duplicate_field_message(M::fields[i].key));
    seen[i / 64] |= std::uint64_t{1} << (i % 64);
    if (!r.parse_colon()) return false;
    if (recording) {
      (void)r.peek();
      shape->steps.push_back({before, static_cast<std::uint32_t>(r.position() - before),
                              static_cast<std::int32_t>(i)});
    }
    if (!sink.read(r, i)) return false;
    hint = i + 1;
  }
  return missing_fields<R>(r, seen);
}


// The elements of an array form, up to its closing bracket: element i is
// field i. Once the array has ended, Defaulted fields are left to the sink
// (as above) and the first other field fails with "invalid length i,
// expected struct X with M elements"; elements beyond the last field are
// left for the closing check ("trailing characters").
template <class R, class Sink>
bool walk_array_elements(Reader& r, Sink& sink) {
  using M = RecordMeta<R>;
  bool first = true;
  bool ended = false;
  for (std::size_t i = 0; i < M::size; ++i) {
    if (!ended) {
      bool more = false;
      if (!r.next_element(first, more)) return false;
      ended = !more;
    }
    if (ended) {
      if (M::fields[i].presence == Presence::Defaulted) continue;
      return r.fail(invalid_length_message(i, M::length_text()));
    }
    if (!sink.read(r, i)) return false;
  }
  return true;
}

// One record in either form, its fields handed to `sink`. A failure inside
// takes its position here, after the closing check consumed what it accepts.
template <class R, class Sink>
[[gnu::always_inline]] inline bool read_record(Reader& r, Sink& sink) {
  const int c = r.peek();
  if (c < 0) return r.syntax_error(msg::eof_value);
  if (c != '{' && c != '[') return r.invalid_type(RecordMeta<R>::type_text());
  if (!r.enter()) return false;
  r.bump();
  bool ok;
  if (c == '{') {
    ok = walk_object_members<R>(r, sink);
    r.leave();
    ok = r.end_object(ok);
  } else {
    ok = walk_array_elements<R>(r, sink);
    r.leave();
    ok = r.end_array(ok);
  }
  if (!ok) r.fix_position();
  return ok;
}

// A record read into its value (Codec<R>::read_value).
template <class R>
bool read_record_value(Reader& r, Value& out) {
  IntoValue<R> sink(r.arena());
  if (!read_record<R>(r, sink)) return false;
  Build::assign(out, sink.take());
  return true;
}

template <class R>
Value write_record(const R& rec) {
  using M = RecordMeta<R>;
  // Values made in place, in key order: no sort, no moves of members.
  BuildScope scope(M::size * sizeof(Value) * 2);
  Arena* arena = BuildScope::current();
  Value* values = Build::object_values(arena, M::written_keys.data(), M::size);
  for (std::size_t j = 0; j < M::size; ++j) {
    Value v = M::fields[M::by_key[j]].write(rec);
    Build::place(&values[j], v, arena);
  }
  return Build::leave(scope, Build::object_node(values, M::size, arena, true));
}

}  // namespace detail

template <Record R>
struct Codec<R> {
  static bool read(Reader& r, R& out) {
    detail::IntoRecord<R> sink{out};
    return detail::read_record<R>(r, sink);
  }
  static Value write(const R& v) { return detail::write_record(v); }
  static bool read_value(Reader& r, Value& out) { return detail::read_record_value<R>(r, out); }
};

// The expecting text of a record in "invalid type" errors: "struct X".
template <Record R>
const std::string& type_text() {
  return detail::RecordMeta<R>::type_text();
}

}  // namespace veltrane::json
