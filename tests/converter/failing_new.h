// Allocation failures on demand, through the replaceable operator new of the executable that
// links failing_new.cpp (a test binary of its own: every allocation of it goes through here).
// Each control acts on the calling thread only.
#pragma once

#include <cstdint>

// While it lives, the allocation numbered n (0 first) on this thread fails: the throwing forms
// throw std::bad_alloc, the nothrow forms answer null.
class FailNthAllocation {
  public:
    explicit FailNthAllocation(int64_t n);
    ~FailNthAllocation();
    FailNthAllocation(const FailNthAllocation&) = delete;
    FailNthAllocation& operator=(const FailNthAllocation&) = delete;
    bool Hit() const;  // the allocation came and failed
};

// While it lives, every allocation on this thread fails.
class FailEveryAllocation {
  public:
    FailEveryAllocation();
    ~FailEveryAllocation();
    FailEveryAllocation(const FailEveryAllocation&) = delete;
    FailEveryAllocation& operator=(const FailEveryAllocation&) = delete;
};

// Every allocation on this thread fails from now on: for a thread that a test reaches only
// through a hook, and that ends with it.
void FailEveryAllocationOnThisThread();
