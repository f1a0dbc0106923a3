/* Exception traps on C++ exceptions: a throw carries the error code to the innermost trap of the
 * calling thread; with no trap set the process ends. */
#include "exceptions.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "errors.h"
#include "trace.h"

namespace {

/* Innermost trap of this thread. */
thread_local TrapFrame * trap_chain = nullptr;

/* Longest message a formatted throw carries, terminator included. */
constexpr size_t kMaxMessage = 8192;

} // namespace

TrapGuard::TrapGuard(TrapFrame & frame) : frame_(frame) {
    frame_.error = 0;
    frame_.next = trap_chain;
    trap_chain = &frame_;
}

TrapGuard::~TrapGuard() {
    trap_chain = frame_.next;
}

void trap_caught(TrapFrame & frame, int code) {
    frame.error = code;
    errno = code;
}

extern "C" {

int trap_run(TrapFrame * frame, void (*work)(void * arg), void * arg) {
    return trap_call(*frame, [&] { work(arg); });
}

int trap_is_set(void) {
    return trap_chain != nullptr;
}

void throw_exception(int code) {
    if (code == 0) code = ERR_UNSPECIFIED;
    errno = code;
    if (trap_chain == nullptr) {
        if (log_file != nullptr) log_trace(0, "Unhandled exception %d: %s.", code, errno_to_str(code));
        exit(error_exit_status(code));
    }
    throw TrapException{code};
}

void throw_exception_msg(int code, const char * msg) {
    throw_exception(set_errno_msg(code, msg));
}

void throw_exception_fmt(int code, const char * fmt, ...) {
    char local[256];
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(local, sizeof local, fmt, ap);
    va_end(ap);
    if (len < 0 || static_cast<size_t>(len) >= kMaxMessage) throw_exception(code);
    if (static_cast<size_t>(len) < sizeof local) throw_exception_msg(code, local);
    char * buf = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
    if (buf == nullptr) throw_exception(code);
    va_start(ap, fmt);
    vsnprintf(buf, static_cast<size_t>(len) + 1, fmt, ap);
    va_end(ap);
    int slot = set_errno_msg(code, buf);
    free(buf);
    throw_exception(slot);
}

} // extern "C"
