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

#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>

#include "qmcRuntime.h"

namespace qmc {

/* The error number for the exception being handled: 12 for a failed allocation (a length beyond
 * what a container can hold included), the system's number for a failed system call (thread
 * creation), 22 for an argument a conversion refused, 5 for anything else. Call it only inside a
 * handler. */
inline int currentExceptionErrno() noexcept
{
    try {
        throw;
    } catch (const std::bad_alloc &) {
        return QMC_ENOMEM;
    } catch (const std::length_error &) {
        return QMC_ENOMEM;
    } catch (const std::system_error &e) {
        const std::error_category &cat = e.code().category();
        bool isErrno = cat == std::generic_category() || cat == std::system_category();
        return isErrno && e.code().value() > 0 ? e.code().value() : EIO;
    } catch (const std::invalid_argument &) {
        return QMC_EINVAL;
    } catch (const std::out_of_range &) {
        return QMC_EINVAL;
    } catch (...) {
        return EIO;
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
