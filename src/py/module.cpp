// The kaldrin._core extension module, written against the limited C API.
#include <Python.h>

namespace {

constexpr const char* kVersion = "1.0.0-rc.3";

PyModuleDef core_module = {
    PyModuleDef_HEAD_INIT,
    "kaldrin._core",
    "DDS over RTPS 2.5: the native core of kaldrin.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__core() {
    PyObject* module = PyModule_Create(&core_module);
    if (module == nullptr) {
        return nullptr;
    }
    if (PyModule_AddStringConstant(module, "__version__", kVersion) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
