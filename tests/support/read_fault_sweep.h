// The read sweep over a whole burn through BurnEntry. The burn is run once
// clean, then afresh for every file open, file size and file read, and every
// item read, that the clean run made; each of those is failed in turn (the
// reads in every way of EveryReadFault). Every faulty run must end as a
// failed burn: a nonzero result and the failure notification with its code,
// no write after the fault, no record at card sector 14, and everything
// released.
#pragma once

#include <functional>
#include <memory>

#include "support/fake_host.h"

namespace varnel::test {

// A burn ready to run: its host holds the context BurnEntry is given.
class SweptBurn {
  public:
    virtual ~SweptBurn() = default;
    virtual FakeHost& Host() = 0;
};

void SweepEveryReadFault(const std::function<std::unique_ptr<SweptBurn>()>& make);

}  // namespace varnel::test
