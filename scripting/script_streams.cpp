/* The script's standard streams. Input written by the client is handed to qzcl.set_input_data
 * in chunks of at most 128 bytes; output waiting in the package is offered to the output stream
 * when the package announces it and again whenever the client's reads free room. A package that
 * fails or answers with the wrong type here ends only its own client: the client's host channel
 * is closed. */
#include "script_streams.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "errors.h"
#include "memory.h"
#include "trace.h"
#include "vstream.h"

namespace {

VStream * stream_of(ClientInfo * client, const char * key) {
    auto * id = static_cast<const char *>(client_info_get_prop(client, key));
    return id != nullptr ? vstream_lookup(id) : nullptr;
}

/* Reports the failure and closes the client's host channel. The client record may be gone when
 * this returns. */
void fail_client(ClientInfo * client, const char * what, int error) {
    log_trace(0, "%s: %s", what, errno_to_str(error));
    fprintf(stderr, "%s: %s\n", what, errno_to_str(error));
    channel_close(client_info_get_channel(client, 0));
}

/* Hands one chunk to the package; false after a failure (the client is ended then). */
bool pass_input(ClientInfo * client, PythonInterp * interp, const unsigned char * bytes, size_t n) {
    python_lock(interp);
    PyObject * data = PyByteArray_FromStringAndSize(reinterpret_cast<const char *>(bytes), static_cast<Py_ssize_t>(n));
    if (data == nullptr) {
        int error = python_error_to_errno(1);
        python_unlock(interp);
        fail_client(client, "new_data_io(): Python error", error);
        return false;
    }
    PyObject * result = nullptr;
    int rc = python_call(&result, interp, "qzcl.set_input_data", "(O)", data);
    int error = errno;
    Py_DECREF(data);
    Py_XDECREF(result);
    python_unlock(interp);
    if (rc != 0) {
        fail_client(client, "new_data_io(): error calling Python routine set_input_data()", error);
        return false;
    }
    return true;
}

/* Everything the client wrote goes to the package now, so bytes beyond the first chunk never
 * wait for the client's next write. */
void new_data_io(ClientInfo * client, VStream * stream) {
    PythonInterp * interp = client_info_get_interp(client);
    if (interp == nullptr) return;
    for (;;) {
        unsigned char buf[SCRIPT_INPUT_CHUNK];
        size_t got = 0;
        int eos = 0;
        if (vstream_get_data(stream, buf, sizeof buf, &got, &eos) != 0 || got == 0) return;
        if (!pass_input(client, interp, buf, got)) return;
        if (got < sizeof buf) return;
    }
}

/* Offers the package's waiting output to the stream and tells it how many bytes were taken. */
void populate_io(ClientInfo * client, const char * name, VStream * stream) {
    PythonInterp * interp = client_info_get_interp(client);
    if (interp == nullptr) return;
    python_lock(interp);
    PyObject * waiting = nullptr;
    if (python_call(&waiting, interp, "qzcl.get_io_lock", "(s)", name) != 0) {
        int error = errno;
        python_unlock(interp);
        fail_client(client, "populate_io(): error calling Python routine get_io_lock()", error);
        return;
    }
    if (!PyByteArray_Check(waiting)) {
        Py_DECREF(waiting);
        python_unlock(interp);
        fail_client(client, "populate_io(): get_io_lock() did not return a bytearray",
                    set_errno_msg(ERR_INVALID_DATA_TYPE, "qzcl.get_io_lock() must return a bytearray"));
        return;
    }
    std::string bytes(PyByteArray_AS_STRING(waiting), static_cast<size_t>(PyByteArray_GET_SIZE(waiting)));
    python_unlock(interp);

    size_t taken = 0;
    if (!bytes.empty() && vstream_put_data(stream, bytes.data(), bytes.size(), &taken, 0) != 0) taken = 0;

    python_lock(interp);
    PyObject * result = nullptr;
    int rc = python_call(&result, interp, "qzcl.set_io_unlock", "(sOk)", name, waiting,
                         static_cast<unsigned long>(taken));
    int error = errno;
    Py_XDECREF(result);
    Py_DECREF(waiting);
    python_unlock(interp);
    if (rc != 0) fail_client(client, "populate_io(): error calling Python routine set_io_unlock()", error);
}

void stdin_stream_event(VStream * stream, int event, void * arg) {
    if (event == VSTREAM_EVENT_DATA) new_data_io(static_cast<ClientInfo *>(arg), stream);
}

void stdout_stream_event(VStream * stream, int, void * arg) {
    populate_io(static_cast<ClientInfo *>(arg), "stdout", stream);
}

void script_output_notify(ClientInfo * client, const char * name, void *) {
    const char * key = nullptr;
    if (strcmp(name, "stdout") == 0) key = STDOUT_ID_KEY;
    else if (strcmp(name, "stderr") == 0) key = STDERR_ID_KEY;
    else return;
    VStream * stream = stream_of(client, key);
    if (stream != nullptr) populate_io(client, name, stream);
}

void keep_id(ClientInfo * client, const char * key, VStream * stream) {
    char id[VSTREAM_TEXT_SIZE];
    vstream_id_text(stream, id, sizeof id);
    client_info_set_prop(client, key, loc_strdup(id));
}

} // namespace

extern "C" {

void script_streams_create(ClientInfo * client) {
    /* Apart ids: a proxied target's own streams keep every "PYQZVS<n>" id. */
    VStream * input = nullptr;
    VStream * output = nullptr;
    vstream_create(SCRIPT_STREAM_TYPE, nullptr, SCRIPT_STREAM_BUFFER, VSTREAM_ACCESS_WRITE | VSTREAM_ID_APART,
                   stdin_stream_event, client, &input);
    vstream_create(SCRIPT_STREAM_TYPE, nullptr, SCRIPT_STREAM_BUFFER, VSTREAM_ACCESS_READ | VSTREAM_ID_APART,
                   stdout_stream_event, client, &output);
    keep_id(client, STDIN_ID_KEY, input);
    keep_id(client, STDOUT_ID_KEY, output);
    client_info_set_io_notifier(client, script_output_notify, nullptr);
}

void script_streams_release(ClientInfo * client) {
    client_info_set_io_notifier(client, nullptr, nullptr);
    for (const char * key : {STDIN_ID_KEY, STDOUT_ID_KEY, STDERR_ID_KEY}) {
        auto * id = static_cast<char *>(client_info_get_prop(client, key));
        if (id == nullptr) continue;
        VStream * stream = vstream_lookup(id);
        if (stream != nullptr) vstream_release(stream);
        loc_free(id);
        client_info_set_prop(client, key, nullptr);
    }
}

} // extern "C"
