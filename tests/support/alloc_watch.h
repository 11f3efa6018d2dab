// Watches every operator new and delete of the test program (alloc_watch.cpp
// replaces them): while an AllocWatch lives it counts the allocations made,
// the bytes they hold that are not yet released and the peak of those
// bytes, and it can make chosen allocations fail, so that a test can run code
// out of memory at any one allocation and see what that code keeps.
// Allocations with malloc are not seen. One watch at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnel::test {

class AllocWatch {
  public:
    AllocWatch();
    ~AllocWatch();
    AllocWatch(const AllocWatch&) = delete;
    AllocWatch& operator=(const AllocWatch&) = delete;

    // The n-th allocation from the start of the watch (from 1) fails; 0: none.
    void FailNth(uint64_t n);
    // Every allocation of at least `bytes` fails; 0: none.
    void FailFrom(size_t bytes);

    uint64_t Allocations() const;  // asked for since the watch began, failed ones included
    uint64_t Failures() const;     // of those, the ones made to fail
    // Bytes allocated since the watch began and not released, and their peak.
    int64_t LiveBytes() const;
    int64_t PeakBytes() const;

    // While one lives, the allocations of its thread are neither counted nor
    // failed: the fakes keep their records under one, so that a watch sees
    // only the code under test.
    class Pause {
      public:
        Pause();
        ~Pause();
        Pause(const Pause&) = delete;
        Pause& operator=(const Pause&) = delete;
    };
};

}  // namespace varnel::test
