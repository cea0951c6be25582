#include "bindings/py/json.hpp"

namespace veltrane::py {
namespace {

Result fetched() { return std::unexpected(Error::fetch()); }

Result convert(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return Ref::borrow(Py_None);
    case json::Kind::Bool: return Ref::borrow(v.as_bool() ? Py_True : Py_False);
    case json::Kind::UInt: {
      Ref r = Ref::steal(PyLong_FromUnsignedLongLong(v.as_uint()));
      return r ? Result(std::move(r)) : fetched();
    }
    case json::Kind::Int: {
      Ref r = Ref::steal(PyLong_FromLongLong(v.as_int()));
      return r ? Result(std::move(r)) : fetched();
    }
    case json::Kind::Float: {
      Ref r = Ref::steal(PyFloat_FromDouble(v.as_float()));
      return r ? Result(std::move(r)) : fetched();
    }
    case json::Kind::String: {
      Ref r = str(v.as_string());
      return r ? Result(std::move(r)) : fetched();
    }
    case json::Kind::Array: {
      const json::Array& a = v.as_array();
      Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(a.size())));
      if (!list) return fetched();
      // Deep values are bounded by the interpreter's recursion limit, so a
      // deep answer raises RecursionError instead of exhausting the stack.
      if (Py_EnterRecursiveCall(" while converting a JSON value") != 0) return fetched();
      for (std::size_t i = 0; i < a.size(); ++i) {
        Result item = convert(a[i]);
        if (!item) {
          Py_LeaveRecursiveCall();
          return item;
        }
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item->release());
      }
      Py_LeaveRecursiveCall();
      return list;
    }
    case json::Kind::Object: {
      Ref dict = Ref::steal(PyDict_New());
      if (!dict) return fetched();
      if (Py_EnterRecursiveCall(" while converting a JSON value") != 0) return fetched();
      for (const json::Member& m : v.as_object()) {
        Ref key = str(m.key);
        if (!key) {
          Py_LeaveRecursiveCall();
          return fetched();
        }
        Result item = convert(m.value);
        if (!item) {
          Py_LeaveRecursiveCall();
          return item;
        }
        if (PyDict_SetItem(dict.get(), key.get(), item->get()) != 0) {
          Py_LeaveRecursiveCall();
          return fetched();
        }
      }
      Py_LeaveRecursiveCall();
      return dict;
    }
  }
  return Ref::borrow(Py_None);
}

}  // namespace

Result to_python(const json::Value& value) { return convert(value); }

}  // namespace veltrane::py
