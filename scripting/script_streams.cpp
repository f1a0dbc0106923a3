/* The script's standard streams. Input written by the client is handed to qzcl.set_input_data
 * in chunks of at most 128 bytes until the package says its buffer is full; the rest waits in the
 * input stream (and the client's writes behind it) until the package asks for more with the
 * notice "stdin". Output waiting in the package is offered to the output stream when the package
 * announces it and again whenever the client's reads free room. A package that fails or answers
 * with the wrong type here ends only its own client: the client's host channel is closed. */
#include "script_streams.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "errors.h"
#include "memory.h"
#include "trace.h"
#include "vstream.h"

namespace {

/* Set (to the address of input_full_mark) while the package refuses more input. */
constexpr const char * kInputFullKey = "StdInFull";
char input_full_mark;

enum class InputTaken { Failed, Full, More };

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

/* The package's answer to one chunk of input, with the failure's text and error. */
struct InputStep {
    InputTaken taken = InputTaken::More;
    const char * failure = nullptr;
    int error = 0;
};

/* Hands one chunk to the package, which takes all of it and may say that it has no room for
 * more (False; any other answer means more is welcome). Lock held. */
InputStep pass_input(PythonInterp * interp, const unsigned char * bytes, size_t n) {
    InputStep step;
    PyObject * data = PyByteArray_FromStringAndSize(reinterpret_cast<const char *>(bytes), static_cast<Py_ssize_t>(n));
    if (data == nullptr) {
        step.taken = InputTaken::Failed;
        step.error = python_error_to_errno(1);
        step.failure = "new_data_io(): Python error";
        return step;
    }
    PyObject * result = nullptr;
    if (python_call(&result, interp, "qzcl.set_input_data", "(O)", data) != 0) {
        step.taken = InputTaken::Failed;
        step.error = errno;
        step.failure = "new_data_io(): error calling Python routine set_input_data()";
    } else if (result == Py_False) {
        step.taken = InputTaken::Full;
    }
    Py_DECREF(data);
    Py_XDECREF(result);
    return step;
}

/* What the client wrote goes to the package while it has room, so bytes beyond the first chunk
 * never wait for the client's next write, and a script that does not read holds only its
 * package's buffer. One hold of the interpreter lock serves the whole loop: a script busy with
 * its input would otherwise make each chunk wait for a switch interval. */
void new_data_io(ClientInfo * client, VStream * stream) {
    PythonInterp * interp = client_info_get_interp(client);
    if (interp == nullptr || client_info_get_prop(client, kInputFullKey) != nullptr) return;
    python_lock(interp);
    InputStep step;
    for (;;) {
        unsigned char buf[SCRIPT_INPUT_CHUNK];
        size_t got = 0;
        int eos = 0;
        if (vstream_get_data(stream, buf, sizeof buf, &got, &eos) != 0 || got == 0) break;
        step = pass_input(interp, buf, got);
        if (step.taken != InputTaken::More || got < sizeof buf) break;
    }
    python_unlock(interp);
    if (step.taken == InputTaken::Full) client_info_set_prop(client, kInputFullKey, &input_full_mark);
    if (step.taken == InputTaken::Failed) fail_client(client, step.failure, step.error);
}

/* One reservation of the package's output offered to the stream: the bytes offered and taken,
 * or the failure's text and error. Lock held. */
struct OutputStep {
    size_t offered = 0;
    size_t taken = 0;
    const char * failure = nullptr;
    int error = 0;
};

OutputStep offer_output(PythonInterp * interp, const char * name, VStream * stream) {
    OutputStep step;
    PyObject * waiting = nullptr;
    if (python_call(&waiting, interp, "qzcl.get_io_lock", "(s)", name) != 0) {
        step.error = errno;
        step.failure = "populate_io(): error calling Python routine get_io_lock()";
        return step;
    }
    if (!PyByteArray_Check(waiting)) {
        Py_DECREF(waiting);
        step.error = set_errno_msg(ERR_INVALID_DATA_TYPE, "qzcl.get_io_lock() must return a bytearray");
        step.failure = "populate_io(): get_io_lock() did not return a bytearray";
        return step;
    }
    /* The bytearray is ours alone and no Python code runs while the lock is held, so the stream
     * copies straight from it. */
    step.offered = static_cast<size_t>(PyByteArray_GET_SIZE(waiting));
    if (step.offered > 0 && vstream_put_data(stream, PyByteArray_AS_STRING(waiting), step.offered, &step.taken, 0) != 0)
        step.taken = 0;
    PyObject * result = nullptr;
    if (python_call(&result, interp, "qzcl.set_io_unlock", "(sOk)", name, waiting,
                    static_cast<unsigned long>(step.taken)) != 0) {
        step.error = errno;
        step.failure = "populate_io(): error calling Python routine set_io_unlock()";
    }
    Py_XDECREF(result);
    Py_DECREF(waiting);
    return step;
}

/* Offers the package's waiting output to the stream, one reservation after another until the
 * stream is full or nothing waits, all under one hold of the interpreter lock: taking the lock
 * from a printing script can cost a whole switch interval. The stream's size bounds the loop. */
void populate_io(ClientInfo * client, const char * name, VStream * stream) {
    PythonInterp * interp = client_info_get_interp(client);
    if (interp == nullptr) return;
    python_lock(interp);
    OutputStep step;
    do {
        step = offer_output(interp, name, stream);
    } while (step.failure == nullptr && step.offered > 0 && step.taken == step.offered);
    python_unlock(interp);
    if (step.failure != nullptr) fail_client(client, step.failure, step.error);
}

void stdin_stream_event(VStream * stream, int event, void * arg) {
    if (event == VSTREAM_EVENT_DATA) new_data_io(static_cast<ClientInfo *>(arg), stream);
}

void stdout_stream_event(VStream * stream, int, void * arg) {
    populate_io(static_cast<ClientInfo *>(arg), "stdout", stream);
}

/* A notice of the package: "stdin" asks for more input after a full buffer, "stdout" and
 * "stderr" announce output. */
void script_io_notify(ClientInfo * client, const char * name, void *) {
    if (strcmp(name, "stdin") == 0) {
        client_info_set_prop(client, kInputFullKey, nullptr);
        VStream * input = stream_of(client, STDIN_ID_KEY);
        if (input != nullptr) new_data_io(client, input);
        return;
    }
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
    client_info_set_io_notifier(client, script_io_notify, nullptr);
}

void script_streams_release(ClientInfo * client) {
    client_info_set_io_notifier(client, nullptr, nullptr);
    client_info_set_prop(client, kInputFullKey, nullptr);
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
