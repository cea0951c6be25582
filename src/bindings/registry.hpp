// What module initialisation registers, as tables of class entries.
//
// The module's execution step walks a fixed, ordered list of groups (see
// module.cpp): each entry names a class and knows how to get its class
// object, creating it on first use. A new family of classes adds one group
// function here and lists it in module.cpp at its place in the order.
#pragma once

#include <expected>
#include <span>

#include "bindings/py/error.hpp"
#include "bindings/py/types.hpp"
#include "bindings/record.hpp"

namespace veltrane::bindings {

struct ClassEntry {
  const char* name;
  // The class object (borrowed; it lives until the process ends), or the
  // error met while creating it.
  std::expected<PyObject*, py::Error> (*get)(void* ctx);
  void* ctx;
};
using ClassGroup = std::span<const ClassEntry>;

ClassEntry exception_entry(const char* name, py::ExcKind kind);
ClassEntry record_entry(RecordClass& cls);
template <class R>
ClassEntry record_entry() {
  return record_entry(record_class<R>);
}

template <class T>
ClassEntry class_entry(py::Class<T>& cls) {
  return {cls.name,
          [](void* ctx) -> std::expected<PyObject*, py::Error> {
            auto t = static_cast<py::Class<T>*>(ctx)->type();
            if (!t) return std::unexpected(std::move(t.error()));
            return reinterpret_cast<PyObject*>(*t);
          },
          &cls};
}

// The groups, in registration order. Main module:
ClassGroup exception_classes();    // VeltraneError and its six subclasses
ClassGroup gamma_record_classes();  // the catalogue record classes
ClassGroup data_record_classes();   // the first-generation trading-data record classes
ClassGroup clob_record_classes();   // the order-book record classes
ClassGroup gamma_client_classes();  // the 20 catalogue client classes
ClassGroup data_client_classes();   // the 18 trading-data client classes
ClassGroup clob_client_classes();  // the 6 order-book client classes
// Submodule `v2`:
ClassGroup data_v2_record_classes();  // the 22 second-generation record classes
ClassGroup data_v2_client_classes();  // DataV2, DataV2Sync
ClassGroup data_v2_page_classes();    // Page, PageIterator, PageIteratorSync

}  // namespace veltrane::bindings
