/* The CTcf module: creation per client interpreter and its exception classes. */
#include "ctcf_module.h"

#include <errno.h>

#include "errors.h"
#include "python_internal.h"

namespace {

CtcfChannelTypes channel_types;

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "CTcf", "TCF transitional module", -1, nullptr,
    nullptr, nullptr, nullptr, nullptr,
};

const char * const kErrorKeys[] = {CTCF_CACHEMISSERROR_KEY, CTCF_ERRNOERROR_KEY, CTCF_NODATAERROR_KEY};

void ctcf_client_dispose(ClientInfo * client) {
    PythonInterp * interp = client_info_get_interp(client);
    if (interp == nullptr) return;
    python_lock(interp);
    for (const char * key : kErrorKeys) {
        auto * cls = static_cast<PyObject *>(client_info_get_prop(client, key));
        Py_XDECREF(cls);
        client_info_set_prop(client, key, nullptr);
    }
    python_unlock(interp);
}

/* Module in the interpreter's sys.modules with its types and exception classes; lock held. */
int make_module(ClientInfo * client) {
    PyObject * module = PyModule_Create(&module_def);
    if (module == nullptr) return python_fail("Unable to initialize CTcf Python module");
    PyObject * cache_miss = PyErr_NewExceptionWithDoc("CTcf.CacheMissError",
        "Exception used to propagate a TCF Cache miss error", nullptr, nullptr);
    PyObject * errno_error = cache_miss == nullptr ? nullptr
        : PyErr_NewExceptionWithDoc("CTcf.TCFErrnoError", "Exception used for a TCF/C error", nullptr, nullptr);
    PyObject * no_data = errno_error == nullptr ? nullptr
        : PyErr_NewExceptionWithDoc("CTcf.NoDataError", "Exception used to notify missing data", cache_miss, nullptr);
    if (no_data == nullptr) {
        int err = python_error_to_errno(1);
        Py_XDECREF(cache_miss);
        Py_XDECREF(errno_error);
        Py_DECREF(module);
        return err;
    }
    PyObject * classes[] = {cache_miss, errno_error, no_data};
    const char * names[] = {"CacheMissError", "TCFErrnoError", "NoDataError"};
    int rc = 0;
    for (int i = 0; i < 3 && rc == 0; i++) rc = PyModule_AddObjectRef(module, names[i], classes[i]);
    if (rc == 0) rc = PyDict_SetItemString(PyImport_GetModuleDict(), "CTcf", module);
    Py_DECREF(module);
    if (rc != 0) {
        PyErr_Clear();
        for (PyObject * cls : classes) Py_DECREF(cls);
        return python_fail("Unable to initialize CTcf Python module");
    }
    for (int i = 0; i < 3; i++) client_info_set_prop(client, kErrorKeys[i], classes[i]);
    return 0;
}

} // namespace

extern "C" {

void ctcf_set_channel_types(const CtcfChannelTypes * types) {
    channel_types = *types;
}

int init_ctcf_module(ClientInfo * client) {
    PythonInterp * interp = client_info_get_interp(client);
    python_lock(interp);
    int err = make_module(client);
    python_unlock(interp);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return client_info_add_dispose_listener(client, ctcf_client_dispose);
}

} // extern "C"
