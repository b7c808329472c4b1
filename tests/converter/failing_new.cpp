/*
 * Replaces the global operator new and delete with versions built on malloc and free, and makes
 * chosen allocations fail. The control objects set thread-local state that Allocate consults on
 * each request; the throwing forms turn its null into std::bad_alloc, the nothrow forms pass it
 * on.
 */
#include "converter/failing_new.h"

#include <cstdlib>
#include <new>

namespace {

// Initialised at compile time, because operator new can run before any dynamic initialisation.
constinit thread_local int64_t t_allocationsBeforeFailure = -1;  // -1: none armed
constinit thread_local bool t_failureHit = false;
constinit thread_local bool t_failEvery = false;

bool AllocationFails() {
    if (t_failEvery) {
        return true;
    }
    if (t_allocationsBeforeFailure < 0) {
        return false;
    }
    // With n = 2 the calls see 2, 1 and 0: the third fails and leaves -1, so later allocations
    // succeed again.
    if (t_allocationsBeforeFailure-- > 0) {
        return false;
    }
    t_failureHit = true;
    return true;
}

void* Allocate(std::size_t size) noexcept {
    // malloc(0) may answer null, which would look like a failure, so at least one byte is
    // requested.
    return AllocationFails() ? nullptr : std::malloc(size > 0 ? size : 1);
}

}  // namespace

FailNthAllocation::FailNthAllocation(int64_t n) {
    t_failureHit = false;
    t_allocationsBeforeFailure = n;
}

FailNthAllocation::~FailNthAllocation() {
    // Disarms a countdown that was never used up.
    t_allocationsBeforeFailure = -1;
}

bool FailNthAllocation::Hit() const {
    return t_failureHit;
}

FailEveryAllocation::FailEveryAllocation() {
    t_failEvery = true;
}

FailEveryAllocation::~FailEveryAllocation() {
    t_failEvery = false;
}

void FailEveryAllocationOnThisThread() {
    t_failEvery = true;
}

// Every form the code under test may use, the nothrow ones included, so that each allocation
// and its release stay in one family (malloc and free) under the sanitizers too.
void* operator new(std::size_t size) {
    if (void* memory = Allocate(size)) {
        return memory;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
