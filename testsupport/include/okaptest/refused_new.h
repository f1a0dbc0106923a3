// Refused allocations for tests of what code does when memory runs out. A test program that links
// the okap_refused_new object library gets an operator new that can be told to refuse: the plain
// forms then throw std::bad_alloc and the nothrow forms return NULL. The count is shared by every
// thread: with several allocating, which of them meets the refusal is up to scheduling.
#pragma once

namespace okaptest {

// Refuses the allocation `index` places ahead (0: the next one); with `andAfter` every later one
// too, until allowAllocations().
void refuseAllocation(long index, bool andAfter = false);

// Stops refusing; returns how many allocations were refused since refuseAllocation().
long allowAllocations();

}  // namespace okaptest
