#include "bindings/record.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>

#include "bindings/py/guard.hpp"
#include "bindings/py/json.hpp"
#include "json/writer.hpp"

namespace veltrane::bindings {
namespace {

using py::Ref;
using Record = py::Object<json::Value>;

// What a getter reads, fixed when the class is built: one key, or the
// camelCase form of the name and then the name itself.
struct AttrKeys {
  RecordClass* cls;
  std::string first;
  std::optional<std::string> second;
  // Where each key was found in the last record read: the records of a list
  // have the same keys, so the next one mostly has it in the same place.
  // Only a guess, checked before use; written under the interpreter lock.
  mutable std::uint32_t first_at = 0;
  mutable std::uint32_t second_at = 0;
};

// Record class of each record type object, for the slots that receive only
// `self`. Written when a class is built and read afterwards, always under
// the interpreter lock.
std::unordered_map<PyTypeObject*, RecordClass*>& classes_by_type() {
  static auto* m = new std::unordered_map<PyTypeObject*, RecordClass*>;
  return *m;
}

std::string qualname(PyTypeObject* tp) {
  Ref name = Ref::steal(PyType_GetQualName(tp));
  if (name) {
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n))
      return std::string(s, static_cast<std::size_t>(n));
  }
  PyErr_Clear();
  return "<failed to extract type name>";
}

// The borrow step: `self` must be an instance of `cls`. The interpreter's
// descriptors check this before they call us; this is the second guard for
// a call that reaches a record operation by other means.
std::expected<const json::Value*, py::Error> checked_value(PyObject* self, RecordClass& cls) {
  PyTypeObject* tp = py::type_or_fatal(cls);
  if (Py_TYPE(self) != tp && !PyObject_TypeCheck(self, tp)) {
    if (self == Py_None)
      return std::unexpected(py::Error::make(
          py::ExcKind::TypeError, std::string("'None' is not an instance of '") + cls.name + "'"));
    return std::unexpected(py::Error::make(
        py::ExcKind::TypeError, "'" + qualname(Py_TYPE(self)) + "' object is not an instance of '" +
                                    cls.name + "'"));
  }
  return &reinterpret_cast<Record*>(self)->value;
}

RecordClass& class_of(PyObject* self) {
  auto& m = classes_by_type();
  auto it = m.find(Py_TYPE(self));
  if (it == m.end()) throw py::Panic("record operation on an object that is no record");
  return *it->second;
}

PyObject* get_attr(PyObject* self, void* closure) {
  return py::guarded([&]() -> py::Result {
    const auto* keys = static_cast<const AttrKeys*>(closure);
    auto value = checked_value(self, *keys->cls);
    if (!value) return std::unexpected(std::move(value.error()));
    const json::Value* found = (*value)->find(keys->first, keys->first_at);
    if (found == nullptr && keys->second) found = (*value)->find(*keys->second, keys->second_at);
    if (found == nullptr) return Ref::borrow(Py_None);
    return py::to_python(*found);
  });
}

PyObject* to_dict(PyObject* self, PyObject*) {
  return py::guarded([&]() -> py::Result {
    auto value = checked_value(self, class_of(self));
    if (!value) return std::unexpected(std::move(value.error()));
    return py::to_python(**value);
  });
}

PyObject* record_str(PyObject* self) {
  return py::guarded([&]() -> py::Result {
    auto value = checked_value(self, class_of(self));
    if (!value) return std::unexpected(std::move(value.error()));
    Ref s = py::str(json::to_compact(**value));
    if (!s) return std::unexpected(py::Error::fetch());
    return s;
  });
}

PyObject* record_repr(PyObject* self) {
  return py::guarded([&]() -> py::Result {
    RecordClass& cls = class_of(self);
    auto value = checked_value(self, cls);
    if (!value) return std::unexpected(std::move(value.error()));
    std::string text = cls.name;
    text += '(';
    json::write_compact(**value, text);
    text += ')';
    Ref s = py::str(text);
    if (!s) return std::unexpected(py::Error::fetch());
    return s;
  });
}

// A record's value is freed where the record goes: it holds a reference to
// the arena of the answer it came from (json/value.hpp), and the last one
// returns a few large chunks to their pool; there is nothing to hand to
// another thread.
void record_dealloc(PyObject* self) noexcept {
  py::GilHeld held;
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<Record*>(self)->value.~Value();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(reinterpret_cast<PyObject*>(tp));
}

PyMethodDef g_record_methods[] = {
    {"to_dict", reinterpret_cast<PyCFunction>(&to_dict), METH_NOARGS, "to_dict($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

namespace {
// The exposed fields in attribute order: the placed ones by place when any
// field has a place, else every exposed field in declaration order.
std::vector<const RecordField*> attribute_order(std::span<const RecordField> fields) {
  std::vector<const RecordField*> out;
  const bool placed = std::any_of(fields.begin(), fields.end(),
                                  [](const RecordField& f) { return f.position != 0; });
  for (const RecordField& f : fields)
    if (f.exposed && (!placed || f.position != 0)) out.push_back(&f);
  if (placed)
    std::stable_sort(out.begin(), out.end(),
                     [](const RecordField* a, const RecordField* b) { return a->position < b->position; });
  return out;
}
}  // namespace

std::string camel_case(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool upper_next = false;
  for (char c : name) {
    if (c == '_') {
      upper_next = true;
      continue;
    }
    if (upper_next && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    upper_next = false;
    out += c;
  }
  return out;
}

std::string snake_case(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 4);
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') {
      if (!out.empty()) out += '_';
      c = static_cast<char>(c - 'A' + 'a');
    }
    out += c;
  }
  return out;
}

std::expected<PyTypeObject*, py::Error> RecordClass::type() {
  return cell.get(name, [this]() -> std::expected<PyTypeObject*, py::Error> {
    // The attribute table, its names and keys live as long as the class: forever.
    auto* getset = new std::vector<PyGetSetDef>;
    getset->reserve(fields.size() + 1);
    for (const RecordField* f : attribute_order(fields)) {
      auto* name = new std::string(
          !f->attr.empty() ? std::string(f->attr)
          : naming == json::Naming::SnakeCase ? snake_case(f->key)
                                              : std::string(f->key));
      auto* keys = new AttrKeys{this, {}, std::nullopt};
      if (f->fixed_key) {
        keys->first = f->key;
      } else {
        keys->first = camel_case(*name);
        if (keys->first != *name) keys->second = *name;
      }
      getset->push_back({name->c_str(), &get_attr, nullptr, "", keys});
    }
    getset->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});

    py::TypeParts parts;
    parts.name = name;
    parts.basicsize = static_cast<int>(sizeof(Record));
    parts.dealloc = &record_dealloc;
    parts.methods = g_record_methods;
    parts.getset = getset->data();
    parts.repr = &record_repr;
    parts.str = &record_str;
    std::expected<PyTypeObject*, py::Error> t = py::create_type(parts);
    if (t) classes_by_type()[*t] = this;
    return t;
  });
}

py::Result new_record(RecordClass& cls, json::Value value) {
  return py::make_object<json::Value>(py::type_or_fatal(cls), std::move(value));
}

py::Result new_optional_record(RecordClass& cls, std::optional<json::Value> value) {
  if (!value) return Ref::borrow(Py_None);
  return new_record(cls, std::move(*value));
}

py::Result new_record_list(RecordClass& cls, std::vector<json::Value> values) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return std::unexpected(py::Error::fetch());  // MemoryError
  for (std::size_t i = 0; i < values.size(); ++i) {
    py::Result item = new_record(cls, std::move(values[i]));
    if (!item) return item;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

py::Result new_record_list(RecordClass& cls, json::ArrayView values) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return std::unexpected(py::Error::fetch());  // MemoryError
  for (std::size_t i = 0; i < values.size(); ++i) {
    py::Result item = new_record(cls, values.begin()[i]);
    if (!item) return item;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

const json::Value& record_value(PyObject* self) noexcept {
  return reinterpret_cast<Record*>(self)->value;
}

}  // namespace veltrane::bindings
