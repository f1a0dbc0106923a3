/* Exception traps. Code that meets a failure throws an error code; control resumes at the
 * innermost trap that a caller set around the work. A trap is a guarded call: trap_run (C) or
 * trap_call (C++ callable) runs the work and reports whether it finished or was abandoned by a
 * throw. Throws are C++ exceptions, so destructors of the abandoned frames run. A throw must
 * never cross a C callback boundary (libc, Python): code called back from C sets its own trap. */
#ifndef TCF_EXCEPTIONS_H
#define TCF_EXCEPTIONS_H

#ifdef __cplusplus
extern "C" {
#endif

/* One trap, owned by the function that sets it. The chain of traps is per thread. */
typedef struct TrapFrame {
    struct TrapFrame * next; /* the trap that was innermost when this one was set */
    int error;               /* 0 while no throw has reached the trap */
} TrapFrame;

/* Runs work(arg) inside the trap. Returns 1 when the work returned normally; 0 after a throw,
 * with the code in frame->error and in errno. The frame is off the chain when this returns. */
int trap_run(TrapFrame * frame, void (*work)(void * arg), void * arg);

/* Nonzero while the calling thread has a trap set. */
int trap_is_set(void);

/* Throws the code to the innermost trap. With no trap set: logs "Unhandled exception %d: %s."
 * (mode 0) when a log file is open and ends the process with the code's exit status (its low
 * byte, or 1 when that byte is 0). A code of 0 is thrown as 0x20001 so it never looks like the
 * normal path. */
void throw_exception(int code) __attribute__((noreturn));
/* Throws set_errno_msg(code, msg). */
void throw_exception_msg(int code, const char * msg) __attribute__((noreturn));
/* Formats the message (up to 8191 characters; a longer one is dropped) and throws as
 * throw_exception_msg. */
void throw_exception_fmt(int code, const char * fmt, ...)
    __attribute__((noreturn, format(printf, 2, 3)));

#ifdef __cplusplus
}

/* The object a throw carries; only traps catch it. */
struct TrapException {
    int code;
};

/* Pushes the frame for the lifetime of the guard and pops it on every exit. */
class TrapGuard {
public:
    explicit TrapGuard(TrapFrame & frame);
    ~TrapGuard();
    TrapGuard(const TrapGuard &) = delete;
    TrapGuard & operator=(const TrapGuard &) = delete;
private:
    TrapFrame & frame_;
};

void trap_caught(TrapFrame & frame, int code);

/* C++ form of trap_run for any callable: 1 when it returned normally, 0 after a throw. */
template <class Work>
int trap_call(TrapFrame & frame, Work && work) {
    try {
        TrapGuard guard(frame);
        work();
    } catch (const TrapException & e) {
        trap_caught(frame, e.code);
        return 0;
    }
    return 1;
}
#endif

#endif
