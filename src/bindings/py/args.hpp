// Sorting a call's arguments into a method's parameters, and the converters
// from Python objects into native values. All of it runs on the calling
// thread with the interpreter lock held.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bindings/py/error.hpp"

namespace veltrane::py {

// A method's parameters: required positional-or-keyword ones first, then
// optional keyword-only ones (default None).
struct Signature {
  const char* cls;   // class name, for messages ("ClobMarkets")
  const char* name;  // method name ("order_book", "__new__")
  std::span<const char* const> positional{};
  std::span<const char* const> keyword_only{};

  std::size_t size() const noexcept { return positional.size() + keyword_only.size(); }
};

// Fills `slots` (one per parameter, positional ones first) with borrowed
// references to the given objects, or null where nothing was given. Refusals
// are TypeErrors whose text begins with "<cls>.<name>()":
//   "... takes 1 positional arguments but 2 were given"
//   "... got an unexpected keyword argument 'x'"
//   "... got multiple values for argument 'token_id'"
//   "... missing 2 required positional arguments: 'a' and 'b'"
std::expected<void, Error> sort_arguments(const Signature& sig, PyObject* args, PyObject* kwargs,
                                          std::span<PyObject*> slots);

// "'int' object is not an instance of 'str'"; "'None' is not an instance of
// 'str'" for None.
Error cast_error(PyObject* obj, const char* target);

// Converters. Each gives the value or the error to raise; a caller that
// converts a named argument adds the argument prefix with
// `Error::with_argument_prefix`.

// A str (or subclass) as UTF-8; a lone surrogate is the interpreter's
// UnicodeEncodeError.
std::expected<std::string, Error> extract_string(PyObject* obj);
// An int or anything with __index__, 0 .. 2^32-1; 2^32 and above:
// OverflowError "out of range integral type conversion attempted".
std::expected<std::uint32_t, Error> extract_u32(PyObject* obj);
// A non-negative int (or anything with __index__) below 2^64.
std::expected<std::uint64_t, Error> extract_u64(PyObject* obj);
// An int or anything with __index__, in the signed 64-bit range.
std::expected<std::int64_t, Error> extract_i64(PyObject* obj);
// Whatever the interpreter's float conversion accepts.
std::expected<double, Error> extract_f64(PyObject* obj);
// True or False exactly (or numpy's bool scalar); the ints 0 and 1 are refused.
std::expected<bool, Error> extract_bool(PyObject* obj);
// A sequence other than str, item by item through extract_string.
std::expected<std::vector<std::string>, Error> extract_string_list(PyObject* obj);
// A sequence other than str, item by item through extract_i64.
std::expected<std::vector<std::int64_t>, Error> extract_int_list(PyObject* obj);

}  // namespace veltrane::py
