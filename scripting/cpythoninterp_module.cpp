/* The CPythonInterp module. Registrations hold a weak reference to the greenlet, so a greenlet
 * that died and whose address a new greenlet took never counts as registered. */
#include "cpythoninterp_module.h"

#include <errno.h>

#include "errors.h"
#include "python_internal.h"
#include "thread_queue.h"

namespace {

/* The registration of g in interp, or NULL. Dead registrations are dropped on the way. */
GreenletRecord * find_record(PythonInterp * interp, PyObject * g) {
    // The list is circular and its head is a sentinel inside the interpreter, not a registration:
    // it is empty when head->next is head itself. It has no mutex of its own; the interpreter lock
    // guards it.
    GreenletRecord * head = &interp->greenlets;
    for (GreenletRecord * r = head->next; r != head;) {
        // Taken before the record is looked at, as r may be deleted below.
        GreenletRecord * next = r->next;
        // A borrowed reference, and None once the greenlet has died, so a dead record cannot match
        // a new greenlet at the same address.
        PyObject * target = PyWeakref_GetObject(r->greenlet_ref);
        // g must not be None, or a dead record would match here before the next test drops it;
        // callers run check_greenlet first.
        if (target == g) return r;
        if (target == Py_None) {
            r->prev->next = r->next;
            r->next->prev = r->prev;
            Py_DECREF(r->greenlet_ref);
            delete r;
        }
        r = next;
    }
    return nullptr;
}

/* The calling interpreter when it is a client's; else a RuntimeError. */
PythonInterp * client_interp() {
    PythonInterp * interp = python_calling_interp();
    if (interp == nullptr) PyErr_SetString(PyExc_RuntimeError, "the current Python interpreter is not a client's");
    return interp;
}

bool check_greenlet(PyObject * g) {
    if (python_greenlet_check(g)) return true;
    PyErr_SetString(PyExc_TypeError, "argument must be a greenlet.");
    return false;
}

PyObject * is_python_thread(PyObject *, PyObject *) {
    PythonInterp * interp = python_calling_interp();
    /* No interpreter thread yet (or not a client's interpreter): the caller is not it. */
    bool mine = interp != nullptr && thread_queue_is_current(python_interp_queue(interp));
    return PyBool_FromLong(mine ? 1 : 0);
}

PyObject * register_greenlet(PyObject *, PyObject * args) {
    PyObject * g = nullptr;
    if (!PyArg_ParseTuple(args, "O:register_greenlet", &g)) return nullptr;
    if (!check_greenlet(g)) return nullptr;
    PythonInterp * interp = client_interp();
    if (interp == nullptr) return nullptr;
    if (find_record(interp, g) != nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the greenlet is already registered");
        return nullptr;
    }
    // With no callback on the weak reference, a greenlet's death leaves its record linked until a
    // later find_record passes it or the interpreter's registrations are released.
    PyObject * ref = PyWeakref_NewRef(g, nullptr);
    if (ref == nullptr) return nullptr;
    auto * r = new GreenletRecord();
    r->greenlet_ref = ref;
    r->interp = interp;
    // Links the record at the tail, just before the sentinel. In an empty list head.prev is the
    // head itself, so the same four assignments also set head.next to r.
    r->next = &interp->greenlets;
    r->prev = interp->greenlets.prev;
    interp->greenlets.prev->next = r;
    interp->greenlets.prev = r;
    Py_RETURN_NONE;
}

PyObject * unregister_greenlet(PyObject *, PyObject * args) {
    PyObject * g = nullptr;
    if (!PyArg_ParseTuple(args, "O:unregister_greenlet", &g)) return nullptr;
    if (!check_greenlet(g)) return nullptr;
    PythonInterp * interp = client_interp();
    if (interp == nullptr) return nullptr;
    GreenletRecord * r = find_record(interp, g);
    if (r == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the greenlet is not registered");
        return nullptr;
    }
    // The sentinel means both neighbours exist even for a sole record, so no end of the list needs
    // its own case.
    r->prev->next = r->next;
    r->next->prev = r->prev;
    Py_DECREF(r->greenlet_ref);
    delete r;
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"is_python_thread", is_python_thread, METH_NOARGS,
     "is_python_thread() -> True|False\nReturn True if the current thread is the Python Interpreter thread."},
    {"register_greenlet", register_greenlet, METH_VARARGS,
     "register_greenlet(greenlet) -> None\nRegister a greenlet against the current Python interpreter."},
    {"unregister_greenlet", unregister_greenlet, METH_VARARGS,
     "unregister_greenlet(greenlet) -> None\nUnregister a greenlet from the current Python interpreter."},
    {nullptr, nullptr, 0, nullptr},
};

// The module keeps no state of its own: its functions look up the calling interpreter each time,
// so one definition serves every client's interpreter.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "CPythonInterp", "module to interface C pythonInterp code", -1, methods,
    nullptr, nullptr, nullptr, nullptr,
};

} // namespace

extern "C" {

int init_cpythoninterp_module(PythonInterp * interp) {
    python_lock(interp);
    PyObject * module = PyModule_Create(&module_def);
    int rc = 0;
    if (module == nullptr || PyDict_SetItemString(PyImport_GetModuleDict(), "CPythonInterp", module) != 0) {
        // The Python error is cleared while the lock is still held; the failure is reported from
        // rc after the unlock.
        PyErr_Clear();
        rc = -1;
    }
    // On success sys.modules holds its own reference, so this drops only the one from creation.
    Py_XDECREF(module);
    python_unlock(interp);
    if (rc != 0) python_fail("Unable to initialize CPythonInterp Python module");
    return rc;
}

void cpythoninterp_release_greenlets(PythonInterp * interp) {
    GreenletRecord * head = &interp->greenlets;
    // Takes records from the front. With one left, r->next is the head, so both head links end
    // pointing at the head and the list is validly empty again.
    while (head->next != head) {
        GreenletRecord * r = head->next;
        head->next = r->next;
        r->next->prev = head;
        Py_DECREF(r->greenlet_ref);
        delete r;
    }
}

int cpythoninterp_greenlet_count(PythonInterp * interp) {
    int n = 0;
    GreenletRecord * head = &interp->greenlets;
    for (GreenletRecord * r = head->next; r != head; r = r->next) {
        // Dead records are skipped but stay linked: three registrations with one dead greenlet
        // count as 2.
        if (PyWeakref_GetObject(r->greenlet_ref) != Py_None) n++;
    }
    return n;
}

} // extern "C"
