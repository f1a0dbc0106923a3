/* qlBoundary.h - the edge between the layer's C++ inside and its C interface. A call whose body can
 * throw (allocation, a mutex, thread creation) ends in a handler that turns the exception into the
 * task error number and returns the call's failure value, so that no exception reaches a C caller:
 *
 *     STATUS qmnsSomething(...)
 *     try {
 *         ...
 *     } catch (...) {
 *         return qlFailFromException(ERROR);
 *     }
 *
 * What the body acquired must be held by owners (qlGuard.h), so the unwinding gives it back. C++ with
 * its runtime library: not for the manager's kernel object, and part of no public header.
 */
#ifndef QL_BOUNDARY_H
#define QL_BOUNDARY_H

#include "quilmar.h"

#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>

/* The error number for the exception being handled: 12 for a failed allocation (a length beyond what
 * a container can hold included), the system's number for a failed system call (a mutex, a thread),
 * 5 for anything else. Call it only inside a handler. */
inline int qlExceptionErrno() noexcept
{
    try {
        throw;
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    } catch (const std::length_error &) {
        return ENOMEM;
    } catch (const std::system_error &e) {
        const std::error_category &cat = e.code().category();
        bool isErrno = cat == std::generic_category() || cat == std::system_category();
        return isErrno && e.code().value() > 0 ? e.code().value() : EIO;
    } catch (...) {
        return EIO;
    }
}

/* Sets the task error number for the exception being handled and returns failure. */
template <typename R>
R qlFailFromException(R failure) noexcept
{
    errnoSet(qlExceptionErrno());
    return failure;
}

#endif /* QL_BOUNDARY_H */
