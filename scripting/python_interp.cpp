/* Client sub-interpreters: each made (the runtime started first when needed) with its __main__
 * module, its module path and the CPythonInterp module, kept in the list of those alive, and
 * ended at once (interp_destroy; an ended client's end is python_end.cpp's); the threads that
 * run a client's Python off the dispatch thread. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <pthread.h>

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "client_callbacks.h"
#include "cpythoninterp_module.h"
#include "python_internal.h"
#include "threads.h"

namespace {

/* The interpreters alive, newest first. Python code looks its interpreter up from any thread. */
std::mutex list_mutex;
PythonInterp * interp_list;

void link_interp(PythonInterp * interp) {
    std::lock_guard<std::mutex> guard(list_mutex);
    interp->prev = nullptr;
    interp->next = interp_list;
    if (interp_list != nullptr) interp_list->prev = interp;
    interp_list = interp;
}

void unlink_interp(PythonInterp * interp) {
    std::lock_guard<std::mutex> guard(list_mutex);
    if (interp->prev != nullptr) interp->prev->next = interp->next;
    else if (interp_list == interp) interp_list = interp->next;
    if (interp->next != nullptr) interp->next->prev = interp->prev;
}

/* Lock held, in the interpreter. */
int insert_path(const char * dir, int append) {
    PyObject * path = PySys_GetObject("path");
    if (path == nullptr || !PyList_Check(path)) return 0;
    PyObject * item = PyUnicode_DecodeFSDefault(dir);
    if (item == nullptr) return -1;
    int rc = append ? PyList_Append(path, item) : PyList_Insert(path, 0, item);
    Py_DECREF(item);
    return rc;
}

int add_library_path(PythonInterp * interp) {
    debug_console_print("Initializing PYTHONPATH");
    char dir[PYTHON_PATH_SIZE];
    const std::string * exe = python_executable_dir();
    if (exe == nullptr) return -1;
    int n = snprintf(dir, sizeof dir, "%s/../lib/python", exe->c_str());
    if (n < 0 || static_cast<size_t>(n) >= sizeof dir) {
        python_fail("Cannot compute python path");
        return -1;
    }
    python_lock(interp);
    int rc = insert_path(dir, 0);
    int err = rc != 0 ? python_error_to_errno(1) : 0;
    python_unlock(interp);
    if (rc != 0) {
        errno = err;
        return -1;
    }
    debug_console_print("Initialized PYTHONPATH");
    return 0;
}

/* Threads that run a client's Python for its set-up or its end. They are joined, not detached: a
 * thread that ran Python leaves thread-local data of the greenlet module whose destructor, run
 * as the thread ends, uses that module's static data, which the process's exit destroys. So the
 * process's exit waits a little for those still running, and the dispatch thread joins the
 * finished ones when it starts another. */
struct Worker {
    tcf_thread_t thread;
    void * (*fn)(void *);
    void * arg;
    std::atomic<bool> done{false};
};

std::mutex workers_mutex;
std::vector<Worker *> workers;
bool exit_wait_added;

/* How long the process's exit waits for workers still running (an endless atexit handler of an
 * ended client's interpreter is not waited out). */
constexpr int kExitWaitSeconds = 3;

void * worker_main(void * arg) {
    auto * worker = static_cast<Worker *>(arg);
    worker->fn(worker->arg);
    worker->done = true;
    return nullptr;
}

/* Workers mutex held. */
void join_finished_locked() {
    for (auto it = workers.begin(); it != workers.end();) {
        Worker * w = *it;
        if (!w->done) {
            ++it;
            continue;
        }
        tcf_thread_join(w->thread, nullptr);
        delete w;
        it = workers.erase(it);
    }
}

void wait_for_workers_at_exit() {
    std::vector<Worker *> running;
    {
        std::lock_guard<std::mutex> guard(workers_mutex);
        running.swap(workers);
    }
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kExitWaitSeconds;
    for (Worker * w : running) {
        if (pthread_timedjoin_np(w->thread, nullptr, &deadline) == 0) delete w;
    }
}

} // namespace

int python_worker_start(void * (*fn)(void *), void * arg) {
    auto * worker = new Worker();
    worker->fn = fn;
    worker->arg = arg;
    std::lock_guard<std::mutex> guard(workers_mutex);
    join_finished_locked();
    int err = tcf_thread_create(&worker->thread, nullptr, worker_main, worker);
    if (err != 0) {
        delete worker;
        errno = err;
        return -1;
    }
    workers.push_back(worker);
    if (!exit_wait_added) {
        /* Registered after the runtime loaded the greenlet module, so it runs before that
         * module's static data is destroyed. */
        atexit(wait_for_workers_at_exit);
        exit_wait_added = true;
    }
    return 0;
}

void python_interp_stop_thread(PythonInterp * interp) {
    callback_interp_end(interp);
    ThreadQueue * q = interp->queue.exchange(nullptr);
    if (q == nullptr) return;
    thread_queue_stop(q);
    thread_queue_destroy(q);
}

extern "C" {

int python_add_path(PythonInterp * interp, const char * dir, int append) {
    if (dir == nullptr || strlen(dir) >= PYTHON_PATH_SIZE) {
        python_fail("Unable to update PYTHONPATH");
        return -1;
    }
    python_lock(interp);
    int err = insert_path(dir, append) != 0 ? python_error_to_errno(0) : 0;
    python_unlock(interp);
    if (err == 0) return 0;
    errno = err;
    return -1;
}

PythonInterp * interp_create(void) {
    if (python_runtime_start() != 0) return nullptr;
    debug_console_print("Creating a new Python interpreter");
    python_lock(python_main_interp());
    PyThreadState * creator = PyThreadState_Get();
    PyThreadState * anchor = Py_NewInterpreter();
    if (anchor == nullptr) {
        PyThreadState_Swap(creator);
        python_unlock(python_main_interp());
        python_fail("Unable to create a new Python interpreter.");
        return nullptr;
    }
    auto * interp = new PythonInterp();
    interp->state = PyThreadState_GetInterpreter(anchor);
    interp->greenlets.next = interp->greenlets.prev = &interp->greenlets;
    debug_console_print("Adding the __main__ Python module");
    PyObject * main_module = PyImport_AddModule("__main__");
    int err = 0;
    if (main_module == nullptr) err = python_error_to_errno(1);
    else interp->main_module = Py_NewRef(main_module);
    debug_console_print("Added the __main__ Python module");
    PyThreadState_Swap(creator);
    python_unlock(python_main_interp());
    python_adopt_thread_state(interp, anchor);
    if (err != 0) {
        interp_destroy(interp);
        errno = err;
        return nullptr;
    }
    link_interp(interp);
    if (add_library_path(interp) != 0 || init_cpythoninterp_module(interp) != 0) {
        err = errno;
        interp_destroy(interp);
        errno = err;
        return nullptr;
    }
    return interp;
}

void interp_destroy(PythonInterp * interp) {
    python_interp_stop_thread(interp);
    python_lock(interp);
    for (PyObject * object : interp->handed_over) Py_DECREF(object);
    interp->handed_over.clear();
    cpythoninterp_release_greenlets(interp);
    Py_CLEAR(interp->main_module);
    python_end_locked(interp);
    unlink_interp(interp);
    delete interp;
}

PythonInterp * python_calling_interp(void) {
    PyThreadState * state = _PyThreadState_UncheckedGet();
    if (state == nullptr) return nullptr;
    PyInterpreterState * is = PyThreadState_GetInterpreter(state);
    std::lock_guard<std::mutex> guard(list_mutex);
    for (PythonInterp * p = interp_list; p != nullptr; p = p->next) {
        if (p->state == is) return p;
    }
    return nullptr;
}

PyInterpreterState * python_interp_state(PythonInterp * interp) {
    return interp->state;
}

ThreadQueue * python_interp_queue(PythonInterp * interp) {
    return interp->queue.load();
}

void python_interp_publish_queue(PythonInterp * interp, ThreadQueue * queue) {
    interp->queue.store(queue);
}

void interp_closing(PythonInterp * interp) {
    std::lock_guard<std::mutex> guard(interp->life);
    interp->ending = true;
}

void python_interp_set_last_call(PythonInterp * interp, void (*call)(PythonInterp * interp)) {
    interp->last_call = call;
}

void python_interp_hold(PythonInterp * interp) {
    std::lock_guard<std::mutex> guard(interp->life);
    interp->holds++;
}

void python_interp_release(PythonInterp * interp) {
    std::lock_guard<std::mutex> guard(interp->life);
    if (--interp->holds == 0) interp->life_changed.notify_all();
}

int python_interp_ending(PythonInterp * interp) {
    std::lock_guard<std::mutex> guard(interp->life);
    return interp->ending ? 1 : 0;
}

int python_interp_count(void) {
    std::lock_guard<std::mutex> guard(list_mutex);
    int n = 0;
    for (PythonInterp * p = interp_list; p != nullptr; p = p->next) n++;
    return n;
}

int python_interp_script_threads(PythonInterp * interp) {
    python_lock(interp);
    int n = python_count_script_threads(interp);
    python_unlock(interp);
    return n;
}

} // extern "C"
