// Python classes built at run time from a description (PyType_FromSpec).
//
// Every class of the module is a heap type named "builtins.<Name>" (so its
// `__module__` reads "builtins"), with the interpreter's default flags only:
// it cannot be subclassed, takes part in no cycle collection, and its
// instances have no `__dict__` and no weak references. A class without a
// constructor refuses `C(...)` and `C.__new__(C)` with
// "cannot create '<module>.<qualname>' instances".
//
// Each class has one `TypeCell`: empty when the module is loaded, filled
// once on first use, never released.
#pragma once

#include <atomic>
#include <expected>
#include <new>
#include <span>
#include <utility>

#include "bindings/py/error.hpp"

namespace veltrane::py {

// What a class is made of.
struct TypeParts {
  const char* name = nullptr;  // the bare class name
  const char* doc = nullptr;   // class documentation; null for none
  int basicsize = 0;
  destructor dealloc = nullptr;
  newfunc tp_new = nullptr;  // null: cannot be created from Python
  PyMethodDef* methods = nullptr;  // null-terminated, static storage
  PyGetSetDef* getset = nullptr;   // null-terminated, lives as long as the class
  reprfunc repr = nullptr;
  reprfunc str = nullptr;
  std::span<const PyType_Slot> extra{};  // any further slots (iteration ...)
};

// Creates the class (a new reference), or returns the interpreter's error.
std::expected<PyTypeObject*, Error> create_type(const TypeParts& parts);

// The `tp_new` of a class without a constructor.
PyObject* no_constructor(PyTypeObject* cls, PyObject* args, PyObject* kwargs);

// The once-only slot of one class.
class TypeCell {
 public:
  constexpr TypeCell() noexcept = default;

  // The class, created by `make` (returning a new reference or an error) on
  // first use. If two threads race, the first class stored wins and the
  // other is released, so every caller sees one class object. A creation
  // failure is the RuntimeError "An error occurred while initializing class
  // <name>" with the creator's error as its cause; the cell stays empty.
  template <class Make>
  std::expected<PyTypeObject*, Error> get(const char* name, Make&& make) {
    if (PyTypeObject* t = type_.load(std::memory_order_acquire)) return t;
    std::expected<PyTypeObject*, Error> made = make();
    if (!made) return std::unexpected(initialization_error(name, std::move(made.error())));
    PyTypeObject* expected = nullptr;
    if (!type_.compare_exchange_strong(expected, *made, std::memory_order_acq_rel)) {
      Py_DECREF(reinterpret_cast<PyObject*>(*made));
      return expected;
    }
    return *made;
  }

  // The class if it exists already (the fast path after the import).
  PyTypeObject* peek() const noexcept { return type_.load(std::memory_order_acquire); }

 private:
  static Error initialization_error(const char* name, Error cause);
  std::atomic<PyTypeObject*> type_{nullptr};
};

// The class or, when it cannot be created, the fatal error "failed to create
// type object for `<name>`" (the creation error goes to the unraisable hook).
template <class Cell>
PyTypeObject* type_or_fatal(Cell& cls) {
  if (PyTypeObject* t = cls.cell.peek()) return t;
  std::expected<PyTypeObject*, Error> t = cls.type();
  if (!t) {
    std::move(t.error()).restore();
    fatal(std::string("failed to create type object for `") + cls.name + "`");
  }
  return *t;
}

// An instance whose one field is a native value.
template <class T>
struct Object {
  PyObject ob_base;
  T value;
};

template <class T>
T& value_of(PyObject* self) noexcept {
  return reinterpret_cast<Object<T>*>(self)->value;
}

// A bare instance of `cls` with its memory zeroed (the base object type's
// allocation); the interpreter's error when it cannot be made.
Result alloc_instance(PyTypeObject* cls);

// Drops the native value, frees the object through its class's free
// function and releases the instance's reference to its class.
template <class T>
void dealloc_object(PyObject* self) noexcept {
  GilHeld held;
  // Dropping a client may close its connections here, in OpenSSL.
  enter_thread_quietly();
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<Object<T>*>(self)->value.~T();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(reinterpret_cast<PyObject*>(tp));
}

// A class whose instances hold one `T` (the client classes, the page
// classes). Declare one per class as a `constinit` global.
template <class T>
struct Class {
  using value_type = T;

  const char* name;
  const char* doc = nullptr;        // e.g. "ClobClient()\n--\n\n"; null for none
  PyMethodDef* methods = nullptr;   // null-terminated
  newfunc tp_new = nullptr;         // null: not constructible from Python
  std::span<const PyType_Slot> extra{};
  TypeCell cell{};

  std::expected<PyTypeObject*, Error> type() {
    return cell.get(name, [this] {
      TypeParts parts;
      parts.name = name;
      parts.doc = doc;
      parts.basicsize = static_cast<int>(sizeof(Object<T>));
      parts.dealloc = &dealloc_object<T>;
      parts.tp_new = tp_new;
      parts.methods = methods;
      parts.extra = extra;
      return create_type(parts);
    });
  }
};

// A new instance of `cls` holding `value`. A failure to create the class is
// fatal; a failure to allocate the instance is the interpreter's error.
template <class T>
Result make_object(PyTypeObject* tp, T value) {
  Result inst = alloc_instance(tp);
  if (!inst) return inst;
  new (&value_of<T>(inst->get())) T(std::move(value));
  return inst;
}

template <class T>
Result make_object(Class<T>& cls, T value) {
  return make_object<T>(type_or_fatal(cls), std::move(value));
}

}  // namespace veltrane::py
