/*
 * Decides what a blocking caller gets when a request fails: a Panic with the original message,
 * except for memory and resource failures, which keep their type.
 */
#include "bindings/runtime.hpp"

#include "bindings/py/guard.hpp"


namespace veltrane::bindings {

void throw_runtime_within_runtime() {
  throw py::Panic(
      "Cannot start a runtime from within a runtime: a function attempted to block the current "
      "thread while the thread is being used to drive asynchronous tasks.");
}

std::string exception_message(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

// Needs a non-null pointer, as std::rethrow_exception requires one; run_blocking tests its error
// first.
void rethrow_as_panic(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const py::Panic&) {
    throw;
  } catch (const std::bad_alloc&) {
    // Caught ahead of std::exception, its base, which would otherwise turn it into a Panic.
    throw;
  } catch (const std::exception& x) {
    if (py::is_resource_failure(x)) throw;  // the entry guard raises NetworkError
    throw py::Panic(x.what());
  } catch (...) {
    throw py::Panic("unknown error");
  }
}

}  // namespace veltrane::bindings
