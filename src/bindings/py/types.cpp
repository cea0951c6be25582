/*
 * Builds heap types from a TypeParts description and supplies the non-template helpers that the
 * class templates call. The slot list is assembled at run time, so absent parts leave no entry.
 * Interpreter calls report failure as null with an exception pending; create_type and
 * alloc_instance move that exception into the returned Error.
 */
#include "bindings/py/types.hpp"

#include <string>
#include <vector>

#include "bindings/py/guard.hpp"

namespace veltrane::py {
namespace {

// A text attribute of a class, or "<unknown>" when it cannot be read as one.
std::string class_text(PyTypeObject* cls, const char* attr) {
  Ref v = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(cls), attr));
  if (!v) {
    PyErr_Clear();
    return "<unknown>";
  }
  if (!PyUnicode_Check(v.get())) return "<unknown>";
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(v.get(), &n);
  if (s == nullptr) {
    PyErr_Clear();
    return "<unknown>";
  }
  // Copied because the UTF-8 buffer belongs to the str object, whose reference `v` drops on
  // return.
  return std::string(s, static_cast<std::size_t>(n));
}

}  // namespace

std::expected<PyTypeObject*, Error> create_type(const TypeParts& p) {
  std::vector<PyType_Slot> slots;
  if (p.doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(p.doc)});
  slots.push_back({Py_tp_base, &PyBaseObject_Type});
  // Set even without a constructor: otherwise object's tp_new would be inherited, and calling the
  // class would give an instance whose native value was never constructed.
  slots.push_back({Py_tp_new, reinterpret_cast<void*>(p.tp_new ? p.tp_new : &no_constructor)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(p.dealloc)});
  if (p.methods != nullptr) slots.push_back({Py_tp_methods, p.methods});
  if (p.getset != nullptr) slots.push_back({Py_tp_getset, p.getset});
  if (p.repr != nullptr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(p.repr)});
  if (p.str != nullptr) slots.push_back({Py_tp_str, reinterpret_cast<void*>(p.str)});
  for (const PyType_Slot& s : p.extra) slots.push_back(s);
  // The zero slot ends the array, so the extra slots must come before it.
  slots.push_back({0, nullptr});

  // The interpreter may keep pointing into the name; classes live until the
  // process ends, so the text does too.
  auto* full_name = new std::string(std::string("builtins.") + p.name);
  PyType_Spec spec{full_name->c_str(), p.basicsize, 0, Py_TPFLAGS_DEFAULT, slots.data()};
  PyObject* t = PyType_FromSpec(&spec);
  if (t == nullptr) {
    // No class was made, so nothing points into the name.
    delete full_name;
    return std::unexpected(Error::fetch());
  }
  return reinterpret_cast<PyTypeObject*>(t);
}

PyObject* no_constructor(PyTypeObject* cls, PyObject*, PyObject*) {
  return guarded([&]() -> Result {
    return std::unexpected(Error::make(ExcKind::TypeError, "cannot create '" +
                                                                class_text(cls, "__module__") + "." +
                                                                class_text(cls, "__qualname__") +
                                                                "' instances"));
  });
}

Error TypeCell::initialization_error(const char* name, Error cause) {
  Ref c = std::move(cause).into_instance();
  Ref e = Error::make(ExcKind::RuntimeError,
                      std::string("An error occurred while initializing class ") + name)
              .into_instance();
  // SetCause steals the reference to the cause, hence release(); `e` stays owned here.
  PyException_SetCause(e.get(), c.release());
  return Error::from_exception(std::move(e));
}

Result alloc_instance(PyTypeObject* cls) {
  // The allocation also takes a reference to the heap type, which the deallocator gives back. The
  // caller must construct the value before the instance can be dropped, as deallocation runs its
  // destructor.
  PyObject* o = PyType_GenericAlloc(cls, 0);
  if (o == nullptr) return std::unexpected(Error::fetch());
  return Ref::steal(o);
}

}  // namespace veltrane::py
