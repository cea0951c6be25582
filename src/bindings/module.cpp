// The extension module's entry: `PyInit__veltrane` returns the module
// definition, and the execution step fills each module object made from it.
//
// Nothing else runs at import but the registration of the exit and fork
// hooks (lifecycle.hpp): no runtime is built, no client is made, no thread
// is started. Class objects are process-wide, so a second module
// object made in the same process receives the very same classes; only its
// `v2` submodule and its `__all__` lists are new.
#include "bindings/py/args.hpp"
#include "bindings/py/guard.hpp"
#include "bindings/lifecycle.hpp"
#include "bindings/registry.hpp"

namespace veltrane::bindings {
namespace {

using py::Error;
using py::Ref;

// Registration order of the main module.
constexpr ClassGroup (*kMainGroups[])() = {
    &exception_classes,
    &gamma_record_classes,
    &data_record_classes,
    &clob_record_classes,
    &gamma_client_classes,
    &data_client_classes,
    &clob_client_classes,
};

// Registration order of the submodule `v2`.
constexpr ClassGroup (*kV2Groups[])() = {
    &data_v2_record_classes,
    &data_v2_client_classes,
    &data_v2_page_classes,
};

// Adds `value` to `module` under `name` and appends the name to the
// module's `__all__`, creating the list on first use.
std::expected<void, Error> add_to_module(PyObject* module, PyObject* name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::unexpected(Error::fetch());
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all) return std::unexpected(Error::fetch());
    if (PyObject_SetAttrString(module, "__all__", all.get()) != 0)
      return std::unexpected(Error::fetch());
  }
  if (!PyList_Check(all.get())) return std::unexpected(py::cast_error(all.get(), "list"));
  if (PyList_Append(all.get(), name) != 0) py::fatal("could not append __name__ to __all__");
  if (PyObject_SetAttr(module, name, value) != 0) return std::unexpected(Error::fetch());
  return {};
}

// Attaches `sub` to `parent` under the last component of its `__name__`.
std::expected<void, Error> add_submodule(PyObject* parent, PyObject* sub) {
  Ref name = Ref::steal(PyObject_GetAttrString(sub, "__name__"));
  if (!name) return std::unexpected(Error::fetch());
  auto text = py::extract_string(name.get());
  if (!text) return std::unexpected(std::move(text.error()));
  std::size_t dot = text->rfind('.');
  Ref attr = py::str(dot == std::string::npos ? *text : text->substr(dot + 1));
  if (!attr) py::fatal("the interpreter could not create a name");
  return add_to_module(parent, attr.get(), sub);
}

std::expected<void, Error> add_groups(PyObject* module, std::span<ClassGroup (*const)()> groups) {
  for (auto group : groups) {
    if (group == nullptr) continue;
    for (const ClassEntry& entry : group()) {
      std::expected<PyObject*, Error> cls = entry.get(entry.ctx);
      if (!cls) return std::unexpected(std::move(cls.error()));
      Ref name = py::str(entry.name);
      if (!name) py::fatal("the interpreter could not create a name");
      if (auto added = add_to_module(module, name.get(), *cls); !added) return added;
    }
  }
  return {};
}

std::expected<void, Error> module_exec(PyObject* module) {
  if (auto r = install_process_hooks(); !r) return r;
  if (auto r = add_groups(module, kMainGroups); !r) return r;
  Ref v2 = Ref::steal(PyModule_New("v2"));
  if (!v2) return std::unexpected(Error::fetch());
  if (auto r = add_groups(v2.get(), kV2Groups); !r) return r;
  return add_submodule(module, v2.get());
}

int module_exec_slot(PyObject* module) {
  return py::guarded_status([&]() -> std::expected<void, Error> {
    if (module == nullptr) return std::unexpected(Error::fetch());
    if (!PyModule_Check(module)) return std::unexpected(py::cast_error(module, "module"));
    return module_exec(module);
  });
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec_slot)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "_veltrane",
    "",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

ClassEntry exception_entry(const char* name, py::ExcKind kind) {
  return {name,
          [](void* ctx) -> std::expected<PyObject*, Error> {
            return py::exception_class(static_cast<py::ExcKind>(reinterpret_cast<std::uintptr_t>(ctx)));
          },
          reinterpret_cast<void*>(static_cast<std::uintptr_t>(kind))};
}

ClassEntry record_entry(RecordClass& cls) {
  return {cls.name,
          [](void* ctx) -> std::expected<PyObject*, Error> {
            auto t = static_cast<RecordClass*>(ctx)->type();
            if (!t) return std::unexpected(std::move(t.error()));
            return reinterpret_cast<PyObject*>(*t);
          },
          &cls};
}

ClassGroup exception_classes() {
  static const ClassEntry entries[] = {
      exception_entry("VeltraneError", py::ExcKind::VeltraneError),
      exception_entry("ApiError", py::ExcKind::ApiError),
      exception_entry("AuthenticationError", py::ExcKind::AuthenticationError),
      exception_entry("ValidationError", py::ExcKind::ValidationError),
      exception_entry("RateLimitError", py::ExcKind::RateLimitError),
      exception_entry("NetworkError", py::ExcKind::NetworkError),
      exception_entry("TimeoutError", py::ExcKind::TimeoutError),
  };
  return entries;
}

}  // namespace veltrane::bindings

PyMODINIT_FUNC PyInit__veltrane(void) { return PyModuleDef_Init(&veltrane::bindings::g_module); }
