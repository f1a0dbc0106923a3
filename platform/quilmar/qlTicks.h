/* qlTicks.h - tick arithmetic shared inside the layer (not part of the public interface). */
#ifndef QL_TICKS_H
#define QL_TICKS_H

#include <time.h>

/* The absolute time on `clock` that lies `ticks` ticks (sysClkRateGet() a second) from now. */
struct timespec qlTicksFromNow(clockid_t clock, int ticks);

#endif /* QL_TICKS_H */
