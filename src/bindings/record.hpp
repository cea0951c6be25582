// Record classes: one Python class per service record, each instance holding
// exactly one JSON value that it never changes.
//
// A record class is a table: its name and its attributes. An attribute reads
// one key of the held value and converts it afresh into plain Python data
// (nested records come out as dicts and lists, never as record objects):
//   - by rule (`{"condition_id"}`): the camelCase form of the name first
//     ("conditionId"), then the name as written; the first key present wins,
//     even when its value is null;
//   - by fixed key (`{"timestamp", "t"}`): that key alone.
// An absent key, a null value or a held value that is no object give None.
// Every class also has `to_dict()` (the whole value as new dicts and lists),
// `__str__` (compact JSON) and `__repr__` ("<Name>(" + compact JSON + ")");
// no constructor, no setters, no instance dictionary, no weak references.
//
// Declaring a class:
//
//   constexpr RecordAttr kOrderLevelAttrs[] = {{"price"}, {"size"}};
//   constinit RecordClass kOrderLevel{"OrderLevel", kOrderLevelAttrs};
//
// and listing `record_entry(kOrderLevel)` in the module's registration table
// (module.cpp). Makers wrap JSON values made off the interpreter lock into
// record objects under the lock.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "bindings/py/types.hpp"
#include "json/value.hpp"

namespace veltrane::bindings {

struct RecordAttr {
  const char* name;
  const char* key = nullptr;  // a fixed key; null: the camelCase/snake_case rule
};

struct RecordClass {
  const char* name;
  std::span<const RecordAttr> attrs;
  py::TypeCell cell{};

  // The class object (owned by the cell), built on first use.
  std::expected<PyTypeObject*, py::Error> type();
};

// The camelCase form of an attribute name: every "_" dropped, the character
// after it upper-cased ("volume_24hr" -> "volume24hr").
std::string camel_case(std::string_view name);

// Makers; they take the value(s) over and need the lock. The only failure
// returned is the interpreter's own failure to make an object.
py::Result new_record(RecordClass& cls, json::Value value);
// None when absent.
py::Result new_optional_record(RecordClass& cls, std::optional<json::Value> value);
// A list with one record object per value, in order.
py::Result new_record_list(RecordClass& cls, std::vector<json::Value> values);

// The held value of a record object (for code that already checked its class).
const json::Value& record_value(PyObject* self) noexcept;

// Record makers bound to a class, usable as a method row's result maker.
template <RecordClass& C>
py::Result record_maker(json::Value value) {
  return new_record(C, std::move(value));
}
template <RecordClass& C>
py::Result record_list_maker(std::vector<json::Value> values) {
  return new_record_list(C, std::move(values));
}
template <RecordClass& C>
py::Result optional_record_maker(std::optional<json::Value> value) {
  return new_optional_record(C, std::move(value));
}

}  // namespace veltrane::bindings
