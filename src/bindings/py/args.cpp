/*
 * Sorts the tuple and dict of a Python call into one array of slots, and converts single objects
 * into C++ values. A method frame calls `sort_arguments` first and then runs its row's converters
 * on the slots, where null means the argument was left out. Slots hold borrowed pointers, so the
 * tuple and dict must outlive the conversion. The interpreter reports failure through a pending
 * exception, so failing paths here either fetch it into the returned `Error` or clear it before
 * falling back to something else.
 */
#include "bindings/py/args.hpp"

#include <limits>

namespace veltrane::py {
namespace {

std::string full_name(const Signature& sig) {
  return std::string(sig.cls) + "." + sig.name + "()";
}

Error type_error(std::string text) { return Error::make(ExcKind::TypeError, std::move(text)); }

// The text of a str object, or nothing when it cannot be read as UTF-8.
std::optional<std::string> text_of(PyObject* s) {
  // The bytes belong to the str object, so they are copied out, with the explicit length keeping
  // embedded NULs. On failure, such as a lone surrogate, the exception stays pending and the
  // caller must fetch or clear it.
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (p == nullptr) return std::nullopt;
  return std::string(p, static_cast<std::size_t>(n));
}

std::string qualname_of(PyTypeObject* tp) {
  Ref name = Ref::steal(PyType_GetQualName(tp));
  std::optional<std::string> text = name ? text_of(name.get()) : std::nullopt;
  if (!text) {
    // The name only decorates an error message, so a failure to read it is dropped and must not
    // replace the error being built.
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  return *text;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2)
        out += " and ";
      else if (i + 1 == names.size())
        out += ", and ";
      else
        out += ", ";
    }
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

bool is_numpy_bool(PyTypeObject* tp) {
  Ref name = Ref::steal(PyType_GetName(tp));
  std::optional<std::string> n = name ? text_of(name.get()) : std::nullopt;
  if (!n) {
    PyErr_Clear();
    return false;
  }
  // NumPy's boolean type is called `bool_` or `bool` depending on the release; the module check
  // below keeps out other classes with those names.
  if (*n != "bool_" && *n != "bool") return false;
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(tp), "__module__"));
  if (!module || !PyUnicode_Check(module.get())) {
    PyErr_Clear();
    return false;
  }
  std::optional<std::string> m = text_of(module.get());
  if (!m) PyErr_Clear();
  return m && *m == "numpy";
}

template <class T, class Item>
std::expected<std::vector<T>, Error> extract_list(PyObject* obj, Item item) {
  // A str is itself a sequence of strs, so without this refusal "ab" would be accepted as the list
  // "a", "b".
  if (PyUnicode_Check(obj)) return std::unexpected(type_error("Can't extract `str` to `Vec`"));
  if (!PySequence_Check(obj)) return std::unexpected(cast_error(obj, "Sequence"));
  std::vector<T> out;
  Py_ssize_t n = PySequence_Size(obj);
  // The length is only a hint for reserving. An iterable sequence whose length fails is still
  // read, once the exception is cleared so that the check after the loop does not see it.
  if (n < 0)
    PyErr_Clear();
  else
    out.reserve(static_cast<std::size_t>(n));
  Ref it = Ref::steal(PyObject_GetIter(obj));
  if (!it) return std::unexpected(Error::fetch());
  while (Ref x = Ref::steal(PyIter_Next(it.get()))) {
    auto v = item(x.get());
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  // `PyIter_Next` returns null both at the end and on an error; only the pending exception tells
  // them apart.
  if (PyErr_Occurred()) return std::unexpected(Error::fetch());
  return out;
}

}  // namespace

Error cast_error(PyObject* obj, const char* target) {
  if (obj == Py_None)
    return type_error(std::string("'None' is not an instance of '") + target + "'");
  return type_error("'" + qualname_of(Py_TYPE(obj)) + "' object is not an instance of '" +
                    target + "'");
}

std::expected<void, Error> sort_arguments(const Signature& sig, PyObject* args, PyObject* kwargs,
                                          std::span<PyObject*> slots) {
  const std::size_t npos = sig.positional.size();
  // `slots` needs one place per parameter, positional names first and keyword-only ones after.
  // Null must mean "not given" from here on, since the duplicate and missing checks rely on it.
  for (PyObject*& s : slots) s = nullptr;

  const Py_ssize_t given = args != nullptr ? PyTuple_Size(args) : 0;
  if (given < 0) return std::unexpected(Error::fetch());
  // Checked before any slot is written: a surplus positional value would otherwise land in a
  // keyword-only slot or past the end.
  if (static_cast<std::size_t>(given) > npos) {
    return std::unexpected(type_error(full_name(sig) + " takes " + std::to_string(npos) +
                                      " positional arguments but " + std::to_string(given) + " " +
                                      (given == 1 ? "was" : "were") + " given"));
  }
  for (Py_ssize_t i = 0; i < given; ++i) slots[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);

  if (kwargs != nullptr) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      std::optional<std::size_t> index;
      // Keyword-only names first, then the positional ones.
      for (std::size_t k = 0; k < sig.keyword_only.size() && !index; ++k)
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, sig.keyword_only[k]) == 0)
          index = npos + k;
      // Positional names map straight to their index, while keyword-only ones are shifted by
      // `npos`: with one positional and two keyword-only names, the second keyword-only name is
      // slot 2.
      for (std::size_t k = 0; k < npos && !index; ++k)
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, sig.positional[k]) == 0)
          index = k;
      if (!index) {
        Ref text = Ref::steal(PyObject_Str(key));
        std::optional<std::string> k = text ? text_of(text.get()) : std::nullopt;
        if (!k) return std::unexpected(Error::fetch());
        return std::unexpected(
            type_error(full_name(sig) + " got an unexpected keyword argument '" + *k + "'"));
      }
      // Dict keys are unique, so a filled slot means the value was also passed by position.
      if (slots[*index] != nullptr) {
        const char* name = *index < npos ? sig.positional[*index] : sig.keyword_only[*index - npos];
        return std::unexpected(
            type_error(full_name(sig) + " got multiple values for argument '" + name + "'"));
      }
      slots[*index] = value;
    }
  }

  std::vector<const char*> missing;
  // Only the first `npos` slots are required. An absent keyword-only argument stays null, which
  // `convert_one` turns into an empty optional.
  for (std::size_t k = 0; k < npos; ++k)
    if (slots[k] == nullptr) missing.push_back(sig.positional[k]);
  if (!missing.empty()) {
    return std::unexpected(type_error(full_name(sig) + " missing " +
                                      std::to_string(missing.size()) + " required positional " +
                                      (missing.size() == 1 ? "argument" : "arguments") + ": " +
                                      quoted_list(missing)));
  }
  return {};
}

std::expected<std::string, Error> extract_string(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return std::unexpected(cast_error(obj, "str"));
  std::optional<std::string> s = text_of(obj);
  if (!s) return std::unexpected(Error::fetch());
  return std::move(*s);
}

std::expected<std::uint64_t, Error> extract_u64(PyObject* obj) {
  // Takes ints and objects with `__index__`, and refuses floats rather than truncating them.
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return std::unexpected(Error::fetch());
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The maximum is both the error marker and a valid value, so 18446744073709551615 passes unless
  // an exception is pending. Negative numbers raise OverflowError.
  if (v == std::numeric_limits<unsigned long long>::max() && PyErr_Occurred())
    return std::unexpected(Error::fetch());
  return static_cast<std::uint64_t>(v);
}

std::expected<std::uint32_t, Error> extract_u32(PyObject* obj) {
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return std::unexpected(Error::fetch());
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred())
    return std::unexpected(Error::fetch());
  // Converted at 64 bits first so the narrowing can be checked: 4294967295 passes, 4294967296 is
  // refused.
  if (v > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(
        Error::make(ExcKind::OverflowError, "out of range integral type conversion attempted"));
  return static_cast<std::uint32_t>(v);
}

std::expected<std::int64_t, Error> extract_i64(PyObject* obj) {
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return std::unexpected(Error::fetch());
  long long v = PyLong_AsLongLong(index.get());
  // -1 is a legitimate value as well as the error marker, hence the second test.
  if (v == -1 && PyErr_Occurred()) return std::unexpected(Error::fetch());
  return static_cast<std::int64_t>(v);
}

std::expected<double, Error> extract_f64(PyObject* obj) {
  // Ints and objects with `__float__` are accepted too; NaN and infinities pass through unchanged.
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) return std::unexpected(Error::fetch());
  return v;
}

std::expected<bool, Error> extract_bool(PyObject* obj) {
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  PyTypeObject* tp = Py_TYPE(obj);
  if (!is_numpy_bool(tp)) return std::unexpected(cast_error(obj, "bool"));
  // Looked up on the type, so the result is unbound and `obj` is passed explicitly as its
  // receiver.
  Ref method = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(tp), "__bool__"));
  if (!method) {
    PyErr_Clear();
    Ref name = Ref::steal(PyType_GetName(tp));
    std::optional<std::string> n = name ? text_of(name.get()) : std::nullopt;
    if (!n) PyErr_Clear();
    return std::unexpected(type_error("object of type '" + n.value_or("<unknown>") +
                                      "' does not define a '__bool__' conversion"));
  }
  Ref r = Ref::steal(PyObject_CallFunctionObjArgs(method.get(), obj, nullptr));
  if (!r) return std::unexpected(Error::fetch());
  int truth = PyObject_IsTrue(r.get());
  if (truth < 0) return std::unexpected(Error::fetch());
  return truth == 1;
}

// The first item that is not a str fails the whole list, with that item's own error.
std::expected<std::vector<std::string>, Error> extract_string_list(PyObject* obj) {
  return extract_list<std::string>(obj, extract_string);
}

std::expected<std::vector<std::int64_t>, Error> extract_int_list(PyObject* obj) {
  return extract_list<std::int64_t>(obj, extract_i64);
}

}  // namespace veltrane::py
