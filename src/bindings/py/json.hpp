// JSON values into new Python objects: null to None, true/false to bool, the
// two integer kinds to int, floats to float, strings to str, arrays to new
// lists, objects to new dicts in the value's key order. Every call builds new
// lists, dicts and values; only dict keys, immutable interned strs, are the
// same objects from call to call. Nothing refers to the value afterwards.
// Needs the lock.
#pragma once

#include "bindings/py/error.hpp"
#include "json/value.hpp"

namespace veltrane::py {

Result to_python(const json::Value& value);

}  // namespace veltrane::py
