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
 */
#ifndef QMC_BOUNDARY_H
#define QMC_BOUNDARY_H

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

} // namespace qmc

#endif /* QMC_BOUNDARY_H */
