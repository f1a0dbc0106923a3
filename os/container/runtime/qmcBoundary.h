/* qmcBoundary.h - the edge between the library's C++ inside and its C interface. An exported
 * function whose body can throw (allocation, thread creation) ends in a handler that turns the
 * exception into an error number and returns the function's failure value, so that no exception
 * reaches a C caller and ends its process:
 *
 *     STATUS qmcSomething(...)
 *     try {
 *         ...
 *     } catch (...) {
 *         return qmc::failFromException(ERROR);
 *     }
 *
 * The calls of the public headers go through publicCall, which does the same and also leaves the
 * caller's error number alone when they succeed.
 */
#ifndef QMC_BOUNDARY_H
#define QMC_BOUNDARY_H

#include <cerrno>
#include <stdexcept>

#include "qlBoundary.h"
#include "qmcRuntime.h"

namespace qmc {

/* The error number for the exception being handled: the Quilmar layer's (12 for a failed
 * allocation, the system's number for a failed system call, 5 for anything else), and 22 for an
 * argument a conversion refused. Call it only inside a handler. */
inline int currentExceptionErrno() noexcept
{
    try {
        throw;
    } catch (const std::invalid_argument &) {
        return QMC_EINVAL;
    } catch (const std::out_of_range &) {
        return QMC_EINVAL;
    } catch (...) {
        return qlExceptionErrno();
    }
}

/* Sets the task error number for the exception being handled and returns failure. */
template <typename R>
R failFromException(R failure) noexcept
{
    errnoSet(currentExceptionErrno());
    return failure;
}

/* Runs the body of an exported call whose failure value is failure: an exception fails it like any
 * other failure, and a call that succeeds leaves the caller's error number as it was, whatever its
 * steps did to it on the way (timed waits that ran out, probes that found nothing). */
template <typename R, typename Body>
R publicCall(R failure, Body body) noexcept
{
    int callers = errno;
    try {
        R result = body();
        if (result != failure)
            errno = callers;
        return result;
    } catch (...) {
        return failFromException(failure);
    }
}

} // namespace qmc

#endif /* QMC_BOUNDARY_H */
