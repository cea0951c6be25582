/*
 * Makers that turn a finished request's value into Python objects; a failed allocation comes back
 * as an error.
 */
#include "bindings/method.hpp"

namespace veltrane::bindings {

py::Result float_maker(double seconds) {
  py::Ref f = py::Ref::steal(PyFloat_FromDouble(seconds));
  if (!f) return std::unexpected(py::Error::fetch());
  return f;
}

py::Result none_maker(std::monostate) { return py::Ref::borrow(Py_None); }

}  // namespace veltrane::bindings
