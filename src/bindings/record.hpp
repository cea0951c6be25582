// Record classes: one Python class per service record, each instance holding
// exactly one JSON value that it never changes.
//
// A record class is made from the record's description and nothing else
// (json/record.hpp: the struct's field rows and its record options): its
// name (the options' class name, else the record's json_name) and its
// attributes, named, placed and looked up as the rows say. An attribute
// converts what it finds afresh into plain Python data (nested records come
// out as dicts and lists, never as record objects); an absent key, a null
// value or a held value that is no object give None. Every class also has `to_dict()` (the
// whole value as new dicts and lists), `__str__` (compact JSON) and
// `__repr__` ("<Name>(" + compact JSON + ")"); no constructor, no setters,
// no instance dictionary, no weak references.
//
// A service lists its record types once for registration (records/*.cpp,
// `record_entry<R>()`); a method row wraps a value with `record_object<R>`.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "bindings/py/types.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace veltrane::bindings {

// What the class takes from one field row.
struct RecordField {
  std::string_view key;
  std::string_view attr;  // empty: made from the key by the naming rule
  bool fixed_key = false;
  std::uint16_t position = 0;
  bool exposed = true;
};

struct RecordClass {
  const char* name;
  std::span<const RecordField> fields;
  json::Naming naming = json::Naming::AsKey;
  py::TypeCell cell{};

  // The class object (owned by the cell), built on first use.
  std::expected<PyTypeObject*, py::Error> type();
};

// The camelCase form of an attribute name: every "_" dropped, the character
// after it upper-cased ("volume_24hr" -> "volume24hr").
std::string camel_case(std::string_view name);

// A camelCase key in snake_case: an underscore before every upper-case
// letter, which becomes lower case ("conditionId" -> "condition_id").
std::string snake_case(std::string_view key);

namespace detail {
template <class R>
inline constexpr auto kRecordFields = [] {
  constexpr auto rows = R::json_fields();
  std::array<RecordField, rows.size()> out{};
  for (std::size_t i = 0; i < rows.size(); ++i)
    out[i] = {rows[i].key, rows[i].attr, rows[i].fixed_key, rows[i].attr_pos, rows[i].exposed};
  return out;
}();

template <class R>
constexpr const char* record_class_name() {
  // Both come from string literals, so their data is NUL-terminated.
  constexpr json::RecordOptions options = json::detail::record_options<R>();
  return options.class_name.empty() ? R::json_name.data() : options.class_name.data();
}
}  // namespace detail

// The one class of record type R.
template <class R>
inline constinit RecordClass record_class{detail::record_class_name<R>(),
                                          detail::kRecordFields<R>,
                                          json::detail::record_options<R>().naming};

// Makers; they take the value(s) over and need the lock. The only failure
// returned is the interpreter's own failure to make an object.
py::Result new_record(RecordClass& cls, json::Value value);
// None when absent.
py::Result new_optional_record(RecordClass& cls, std::optional<json::Value> value);
// A list with one record object per value, in order.
py::Result new_record_list(RecordClass& cls, std::vector<json::Value> values);
// The same for the elements of an array (each record shares its storage).
py::Result new_record_list(RecordClass& cls, json::ArrayView values);

// The held value of a record object (for code that already checked its class).
const json::Value& record_value(PyObject* self) noexcept;

// Makers bound to a record type, usable as a method row's result maker.
template <class R>
py::Result record_object(json::Value value) {
  return new_record(record_class<R>, std::move(value));
}
template <class R>
py::Result record_list(std::vector<json::Value> values) {
  return new_record_list(record_class<R>, std::move(values));
}
template <class R>
py::Result optional_record_object(std::optional<json::Value> value) {
  return new_optional_record(record_class<R>, std::move(value));
}

// A list answer read as one JSON array: each element becomes a record
// object, in answer order. The list readers only ever give an array;
// anything else is a broken invariant, reported rather than shown as an
// empty list.
template <class R>
py::Result array_record_list(json::Value value) {
  if (value.kind() != json::Kind::Array)
    return std::unexpected(
        py::Error::make(py::ExcKind::RuntimeError, "a list answer was not read as a JSON array"));
  // Each record shares the list's storage (json/value.hpp): copying an
  // element takes a reference, nothing more. (No vector of them in between:
  // a list of a few hundred thousand would be one more block of megabytes.)
  return new_record_list(record_class<R>, value.as_array());
}

}  // namespace veltrane::bindings
