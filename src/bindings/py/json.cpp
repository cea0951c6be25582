#include "bindings/py/json.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace veltrane::py {
namespace {

// ---- object keys -----------------------------------------------------------------
// A record's objects repeat a small fixed set of keys (a book has a thousand
// levels with the same two), so each key's str is made once, interned, and
// shared by every dict that has it; it also keeps its hash, which a dict
// insertion would otherwise compute afresh for every member. The cache is
// bounded, so that an answer with millions of distinct keys cannot grow it:
// only short keys are kept, in a fixed table (at most 4096 keys, under 1 MB
// with their str objects), and a key is looked for in a few slots only, so
// keys made to collide cost a few comparisons each. A key it cannot keep is
// made afresh on each use. Its str objects live as long as the process.
// Used under the interpreter lock only.
constexpr std::size_t kKeyMaxBytes = 48;
constexpr std::size_t kKeySlots = 4096;  // a power of two
constexpr std::size_t kKeyProbes = 8;

struct KeySlot {
  PyObject* str = nullptr;  // owned; null: free
  std::uint64_t hash = 0;
  std::uint32_t size = 0;
  char text[kKeyMaxBytes];
};

KeySlot* key_slots() {
  static KeySlot* slots = new KeySlot[kKeySlots];
  return slots;
}

inline std::uint64_t load8(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The `n` bytes at `p` (n < 8) as one word, read without going past them:
// two overlapping halves, or the first, middle and last byte. Two texts of
// the same size give the same word exactly when they are equal.
inline std::uint64_t load_short(const char* p, std::size_t n) noexcept {
  if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return a | (std::uint64_t{b} << 32);
  }
  if (n == 0) return 0;
  return std::uint64_t{static_cast<unsigned char>(p[0])} |
         std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
         std::uint64_t{static_cast<unsigned char>(p[n - 1])} << 16;
}

// The last word of a text of 8 bytes or more (overlapping the one before).
inline std::uint64_t load_last(const char* p, std::size_t n) noexcept { return load8(p + n - 8); }

// Short keys only (at most kKeyMaxBytes); word at a time.
inline std::uint64_t key_hash(std::string_view k) noexcept {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  const char* p = k.data();
  const std::size_t n = k.size();
  std::uint64_t h = (n + 1) * kMul;
  if (n < 8) {
    h = (h ^ load_short(p, n)) * kMul;
  } else {
    for (std::size_t i = 0; i + 8 < n; i += 8) h = (h ^ load8(p + i)) * kMul;
    h = (h ^ load_last(p, n)) * kMul;
  }
  return h ^ (h >> 29);
}

// Equal texts of the same size `n` (at most kKeyMaxBytes); no library call.
inline bool same_text(const char* a, const char* b, std::size_t n) noexcept {
  if (n < 8) return load_short(a, n) == load_short(b, n);
  for (std::size_t i = 0; i + 8 < n; i += 8)
    if (load8(a + i) != load8(b + i)) return false;
  return load_last(a, n) == load_last(b, n);
}

// The objects of one array mostly have the same keys in the same places (a
// book's levels), and so do the values converted one after another (the
// records of a list): each array, and the conversion of a whole object,
// remembers for the first members the slot of the key its previous object
// had there, and a key that matches it needs no hash and no search. A hint
// is only a guess, checked against the key's text before it is used.
struct KeyHints {
  const KeySlot** slot;
  std::size_t size;
};
constexpr std::size_t kArrayHints = 16;
constexpr std::size_t kValueHints = 256;

// The str of `k`, borrowed from the cache, or a new reference (`owned` set)
// to a str the cache does not keep; null with the error set. `hint` is the
// slot where `k` is expected, updated to where it was found.
PyObject* key_object(std::string_view k, const KeySlot*& hint, bool& owned) {
  owned = false;
  if (hint != nullptr && hint->size == k.size() && same_text(hint->text, k.data(), k.size()))
    return hint->str;
  const auto fresh = [k, &owned] {
    owned = true;
    return PyUnicode_FromStringAndSize(k.data(), static_cast<Py_ssize_t>(k.size()));
  };
  if (k.size() > kKeyMaxBytes) return fresh();
  KeySlot* slots = key_slots();
  const std::uint64_t h = key_hash(k);
  for (std::size_t i = 0; i < kKeyProbes; ++i) {
    KeySlot& s = slots[(h + i) & (kKeySlots - 1)];
    if (s.str == nullptr) {
      PyObject* str = fresh();
      if (str == nullptr) return nullptr;
      PyUnicode_InternInPlace(&str);
      // Nothing between the search and here runs Python code, so the slot
      // is still free. A filled slot never changes again.
      std::memcpy(s.text, k.data(), k.size());
      s.size = static_cast<std::uint32_t>(k.size());
      s.hash = h;
      s.str = str;  // the cache's reference
      owned = false;
      hint = &s;
      return str;
    }
    if (s.hash == h && s.size == k.size() && same_text(s.text, k.data(), k.size())) {
      hint = &s;
      return s.str;
    }
  }
  return fresh();
}

// ---- values ----------------------------------------------------------------------
// Raw references inside: the conversion makes tens of thousands of objects
// per call, and each result goes straight into its list or dict.

// Text is UTF-8. ASCII text takes the interpreter's ASCII fast path inside
// this call; an ASCII check of our own followed by the Latin-1 decoder
// measured no faster.
PyObject* new_str(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

bool is_container(const json::Value& v) noexcept {
  return v.kind() == json::Kind::Array || v.kind() == json::Kind::Object;
}

PyObject* new_scalar(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::String: return new_str(v.as_string());
    case json::Kind::Null: Py_INCREF(Py_None); return Py_None;
    case json::Kind::Bool: {
      PyObject* b = v.as_bool() ? Py_True : Py_False;
      Py_INCREF(b);
      return b;
    }
    case json::Kind::UInt: return PyLong_FromUnsignedLongLong(v.as_uint());
    case json::Kind::Int: return PyLong_FromLongLong(v.as_int());
    case json::Kind::Float: return PyFloat_FromDouble(v.as_float());
    default: break;
  }
  Py_INCREF(Py_None);
  return Py_None;
}

PyObject* new_array(json::ArrayView a);
PyObject* new_object(json::ObjectView m, KeyHints* hints);

// Converts one element of a container. Deep values are bounded by the
// interpreter's recursion limit, so a deep answer raises RecursionError
// instead of exhausting the stack: a container takes one level of it, once,
// before the first of its elements that is a container itself (a container
// of scalars only, like a book's level, never recurses and takes none).
// `hints`: those of the array that holds `v`, if any.
inline PyObject* new_element(const json::Value& v, bool& entered, KeyHints* hints) {
  if (!is_container(v)) return new_scalar(v);
  if (!entered) {
    if (Py_EnterRecursiveCall(" while converting a JSON value") != 0) return nullptr;
    entered = true;
  }
  return v.kind() == json::Kind::Array ? new_array(v.as_array())
                                        : new_object(v.as_object(), hints);
}

PyObject* new_array(json::ArrayView a) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(a.size()));
  if (list == nullptr) return nullptr;
  bool entered = false;
  const KeySlot* hinted[kArrayHints] = {};
  KeyHints hints{hinted, kArrayHints};
  for (std::size_t i = 0; i < a.size(); ++i) {
    PyObject* item = new_element(a[i], entered, &hints);
    if (item == nullptr) {
      if (entered) Py_LeaveRecursiveCall();
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);  // takes `item` over
  }
  if (entered) Py_LeaveRecursiveCall();
  return list;
}

PyObject* new_object(json::ObjectView members, KeyHints* hints) {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  bool entered = false;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const json::MemberRef m = members[i];
    const KeySlot* unhinted = nullptr;
    const KeySlot*& hint = hints != nullptr && i < hints->size ? hints->slot[i] : unhinted;
    bool key_owned = false;
    PyObject* key = key_object(m.key, hint, key_owned);
    PyObject* item = key ? new_element(m.value, entered, nullptr) : nullptr;
    const bool ok = item != nullptr && PyDict_SetItem(dict, key, item) == 0;
    Py_XDECREF(item);
    if (key_owned) Py_DECREF(key);
    if (!ok) {
      if (entered) Py_LeaveRecursiveCall();
      Py_DECREF(dict);
      return nullptr;
    }
  }
  if (entered) Py_LeaveRecursiveCall();
  return dict;
}

}  // namespace

Result to_python(const json::Value& value) {
  // Under the interpreter lock, like every use of the key cache; a
  // conversion that starts inside another one (a collection run between two
  // allocations) only spoils the other's guesses.
  static const KeySlot* hinted[kValueHints] = {};
  KeyHints hints{hinted, kValueHints};
  PyObject* o = value.kind() == json::Kind::Array    ? new_array(value.as_array())
                : value.kind() == json::Kind::Object ? new_object(value.as_object(), &hints)
                                                     : new_scalar(value);
  if (o == nullptr) return std::unexpected(Error::fetch());
  return Ref::steal(o);
}

}  // namespace veltrane::py
