/* Error reports and texts stay in the library's ring of message slots until the ring comes round
 * again, so an input that made one looks to libFuzzer as if it allocated more than it freed, and
 * its per-input leak check switches itself off. Filling every slot with an entry that holds no
 * memory frees them within the input and keeps the check on. */
#pragma once

#include <netdb.h>

#include "errors.h"

inline void releaseErrorSlots() {
    for (int i = 0; i < ERR_SLOT_COUNT; i++) (void)set_gai_error(EAI_NONAME);
}
