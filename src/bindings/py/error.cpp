/*
 * Turns described errors into Python exception objects and C++ failures into pending Python
 * exceptions. A lazy Error gets its class from exception_class, which creates the module's own
 * classes on demand in the shared g_classes table; into_instance then builds the object and
 * restore makes it pending. An Error fetched from the interpreter already holds its object and
 * passes through unchanged. Creation failures surface as Panic, which raise_panic and
 * raise_exception catch, falling back to a built-in exception class.
 */
#include "bindings/py/error.hpp"

#include "bindings/py/guard.hpp"
#include "core/cause.hpp"

#include <array>
#include <cerrno>
#include <system_error>

#include <boost/system/system_error.hpp>
#include <atomic>

namespace veltrane::py {
namespace {

constexpr std::size_t kOwnClasses = 8;  // the module's seven and PanicException

// Indexed by own_index, so the first seven names must keep the order of ExcKind and PanicException
// must stay last.
constexpr std::array<const char*, kOwnClasses> kQualifiedNames = {
    "veltrane.VeltraneError",  "veltrane.ApiError",      "veltrane.AuthenticationError",
    "veltrane.ValidationError", "veltrane.RateLimitError", "veltrane.NetworkError",
    "veltrane.TimeoutError",    "veltrane.PanicException",
};

// One cell per class; set once, never released: the classes live until the
// process ends and are shared by every module object made in the process.
std::array<std::atomic<PyObject*>, kOwnClasses> g_classes{};

// Panic is the last enumerator, beyond the interpreter's kinds, so it is mapped to the last cell:
// VeltraneError gives 0, TimeoutError 6, Panic 7. The interpreter's kinds have no cell and must
// not reach here.
std::size_t own_index(ExcKind kind) {
  return kind == ExcKind::Panic ? kOwnClasses - 1 : static_cast<std::size_t>(kind);
}

// Asking for ApiError first creates VeltraneError through exception_class; the recursion stops
// there, because VeltraneError's base is built in. Panic derives from BaseException, so a Python
// "except Exception" does not swallow it.
PyObject* base_of(ExcKind kind) {
  switch (kind) {
    case ExcKind::VeltraneError: return PyExc_Exception;
    case ExcKind::Panic: return PyExc_BaseException;
    default: return exception_class(ExcKind::VeltraneError);
  }
}

// Consumes the pending error and renders it as "ValueError: bad", or just "ValueError" when its
// text is empty. Returns an empty string if nothing is pending.
std::string pending_error_text() {
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  if (t == nullptr) return "";
  PyErr_NormalizeException(&t, &v, &tb);
  std::string text;
  if (PyObject* name = v ? PyType_GetName(Py_TYPE(v)) : nullptr) {
    if (const char* s = PyUnicode_AsUTF8AndSize(name, nullptr)) text = s;
    Py_DECREF(name);
  }
  if (PyObject* s = v ? PyObject_Str(v) : nullptr) {
    if (const char* u = PyUnicode_AsUTF8AndSize(s, nullptr)) {
      if (*u != '\0') text += std::string(": ") + u;
    }
    Py_DECREF(s);
  }
  // Naming or printing the exception may itself have failed and set a new error; it is dropped so
  // that none stays pending.
  PyErr_Clear();
  Py_XDECREF(t);
  Py_XDECREF(v);
  Py_XDECREF(tb);
  return text;
}

PyObject* own_class(ExcKind kind) {
  std::atomic<PyObject*>& cell = g_classes[own_index(kind)];
  if (PyObject* c = cell.load(std::memory_order_acquire)) return c;
  PyObject* base = base_of(kind);
  PyObject* made =
      PyErr_NewExceptionWithDoc(kQualifiedNames[own_index(kind)], nullptr, base, nullptr);
  if (made == nullptr)
    throw Panic("Failed to initialize new exception type.: " + pending_error_text());
  // Creating a class may run Python code and let another thread in; the
  // first class stored wins, so every caller sees one class object.
  PyObject* expected = nullptr;
  // On failure the exchange writes the class already stored into `expected`; our duplicate is
  // released and the stored one returned. On success the cell keeps the creation reference, so
  // callers get a borrowed one.
  if (!cell.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    Py_DECREF(made);
    return expected;
  }
  return made;
}

// Relies on the module's seven classes coming first in ExcKind, ending with TimeoutError; Panic
// and the interpreter's classes get no attributes.
bool has_attributes(ExcKind kind) { return static_cast<int>(kind) <= static_cast<int>(ExcKind::TimeoutError); }

Ref new_or_fatal(PyObject* o) {
  if (o == nullptr) fatal("the interpreter could not create an object");
  return Ref::steal(o);
}

Ref none() { return Ref::borrow(Py_None); }

void set_attributes(PyObject* exc, const std::optional<ServiceDetails>& d) {
  Ref status = none(), code = none(), retryable = none(), trace_id = none(), parameter = none(),
      retry_after = none();
  // Without details all six attributes are still set, to None, so Python code can read them
  // without checking that they exist.
  if (d) {
    status = new_or_fatal(PyLong_FromUnsignedLong(d->status));
    code = new_or_fatal(str(d->code).release());
    retryable = Ref::borrow(d->retryable ? Py_True : Py_False);
    trace_id = new_or_fatal(str(d->trace_id).release());
    if (d->parameter) parameter = new_or_fatal(str(*d->parameter).release());
    if (d->retry_after) retry_after = new_or_fatal(PyFloat_FromDouble(*d->retry_after));
  }
  // Borrowed pointers; the Refs above keep the values alive through the loop.
  const std::pair<const char*, PyObject*> attrs[] = {
      {"status", status.get()},       {"code", code.get()},
      {"retryable", retryable.get()}, {"trace_id", trace_id.get()},
      {"parameter", parameter.get()}, {"retry_after", retry_after.get()},
  };
  for (const auto& [name, value] : attrs) {
    if (PyObject_SetAttrString(exc, name, value) != 0) {
      std::string why = pending_error_text();
      throw Panic("an exception instance accepts attributes: " + why);
    }
  }
}

}  // namespace

PyObject* exception_class(ExcKind kind) {
  switch (kind) {
    case ExcKind::TypeError: return PyExc_TypeError;
    case ExcKind::ValueError: return PyExc_ValueError;
    case ExcKind::RuntimeError: return PyExc_RuntimeError;
    case ExcKind::OverflowError: return PyExc_OverflowError;
    case ExcKind::SystemError: return PyExc_SystemError;
    case ExcKind::MemoryError: return PyExc_MemoryError;
    default: return own_class(kind);
  }
}

void fatal(const std::string& message) {
  // Reporting the error also clears it, so the Panic does not travel with a Python error still
  // pending.
  if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
  throw Panic(message);
}

Error Error::fetch() {
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  if (t == nullptr)
    return make(ExcKind::SystemError, "attempted to fetch exception but none was set");
  // The fetched value may be null or a bare argument instead of an instance; normalizing makes it
  // an exception object.
  PyErr_NormalizeException(&t, &v, &tb);
  // The traceback is fetched separately and must be attached to the object, or it would be lost
  // when `tb` is released.
  if (tb != nullptr && v != nullptr) PyException_SetTraceback(v, tb);
  Py_XDECREF(t);
  Py_XDECREF(tb);
  if (v == nullptr) return make(ExcKind::SystemError, "attempted to fetch exception but none was set");
  return from_exception(Ref::steal(v));
}

Ref Error::into_instance() && {
  // Moves the object out, so the Error must not be used for its exception afterwards.
  if (auto* f = std::get_if<Fetched>(&v_)) return std::move(f->exception);
  Lazy& l = std::get<Lazy>(v_);
  PyObject* cls = exception_class(l.kind);
  Ref msg = str(l.message);
  if (!msg) fatal("the interpreter could not create an exception message");
  Ref exc = Ref::steal(PyObject_CallFunctionObjArgs(cls, msg.get(), nullptr));
  if (!exc) fatal("the interpreter could not create an exception");
  if (has_attributes(l.kind)) set_attributes(exc.get(), l.details);
  return exc;
}

void Error::restore() && {
  Ref exc = std::move(*this).into_instance();
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
}

Error Error::with_argument_prefix(std::string_view name) && {
  std::string prefix = "argument '" + std::string(name) + "': ";
  if (auto* l = std::get_if<Lazy>(&v_)) {
    if (l->kind != ExcKind::TypeError) return std::move(*this);
    return make(ExcKind::TypeError, prefix + l->message);
  }
  PyObject* exc = std::get<Fetched>(v_).exception.get();
  // An exact type comparison: a subclass of TypeError is kept as it is, since rewrapping would
  // lose its class.
  if (Py_TYPE(exc) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) return std::move(*this);
  Ref text = Ref::steal(PyObject_Str(exc));
  if (!text) return Error::fetch();
  Py_ssize_t n = 0;
  // Taking the size keeps text after an embedded NUL. Text that cannot be encoded as UTF-8 fails
  // here, and that encoding error is returned instead.
  const char* s = PyUnicode_AsUTF8AndSize(text.get(), &n);
  if (s == nullptr) return Error::fetch();
  Ref msg = str(prefix + std::string(s, static_cast<std::size_t>(n)));
  if (!msg) return Error::fetch();
  Ref wrapped = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, msg.get(), nullptr));
  if (!wrapped) return Error::fetch();
  // GetCause gives a new reference and SetCause takes it over, so nothing is released here.
  if (PyObject* cause = PyException_GetCause(exc)) PyException_SetCause(wrapped.get(), cause);
  return from_exception(std::move(wrapped));
}

namespace {
// The errno of a failed system call that `e` reports (the standard's
// system_error or Asio's), else 0.
int system_errno(const std::exception& e) noexcept {
  if (const auto* x = dynamic_cast<const std::system_error*>(&e)) {
    const auto& c = x->code().category();
    // Only these categories carry errno values; a number from another category could coincide with
    // an unrelated errno, so it counts as 0.
    if (c == std::generic_category() || c == std::system_category()) return x->code().value();
  } else if (const auto* y = dynamic_cast<const boost::system::system_error*>(&e)) {
    const auto& c = y->code().category();
    if (c == boost::system::generic_category() || c == boost::system::system_category())
      return y->code().value();
  }
  return 0;
}
}  // namespace

bool is_resource_failure(const std::exception& e) noexcept {
  return core::is_resource_errno(system_errno(e));
}

Error resource_failure(const std::exception& e) {
  const int err = system_errno(e);
  // Out of memory is MemoryError wherever it happens.
  if (err == ENOMEM) {
    // Lets the interpreter set its own MemoryError, then takes it over, so the caller gets an
    // Error and nothing stays pending.
    PyErr_NoMemory();
    return Error::fetch();
  }
  return Error::make(ExcKind::NetworkError,
                     "Network error: error sending request: " + std::generic_category().message(err));
}

void raise_exception(const std::exception& e) noexcept {
  if (!is_resource_failure(e)) return raise_panic(e.what());
  try {
    resource_failure(e).restore();
  } catch (...) {
    // Building or restoring the error can throw, for instance when a class cannot be created; a
    // built-in class needs no such setup, and nothing may leave a noexcept function.
    PyErr_SetString(PyExc_OSError, e.what());
  }
}

void raise_panic(const char* message) noexcept {
  try {
    Error::make(ExcKind::Panic, message).restore();
  } catch (...) {
    // PanicException itself may be what could not be created, so the same message goes out as a
    // SystemError.
    PyErr_SetString(PyExc_SystemError, message);
  }
}

}  // namespace veltrane::py
