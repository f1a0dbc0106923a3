// The replaceable operator new and delete of a test program that refuses allocations on request
// (okaptest/refused_new.h). Linked as an object library, so that these definitions replace the
// runtime's whether or not the program calls the control functions first.
#include "okaptest/refused_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> allocsLeft{-1};  // allocations before the refused one; negative: refuse none
std::atomic<bool> refuseAfter{false};
std::atomic<long> refused{0};

void* allocate(std::size_t n) {
    for (long left = allocsLeft.load();;) {
        if (left < 0) break;
        if (left == 0) {
            // Without andAfter, exactly one allocation, whichever thread makes it, is refused.
            if (!refuseAfter && !allocsLeft.compare_exchange_weak(left, -1)) continue;
            refused++;
            throw std::bad_alloc();
        }
        if (allocsLeft.compare_exchange_weak(left, left - 1)) break;
    }
    void* p = std::malloc(n ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

namespace okaptest {

void refuseAllocation(long index, bool andAfter) {
    allocsLeft = -1;
    refused = 0;
    refuseAfter = andAfter;
    allocsLeft = index;
}

long allowAllocations() {
    allocsLeft = -1;
    refuseAfter = false;
    return refused;
}

}  // namespace okaptest

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return operator new(n, std::nothrow); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
