#pragma once

// A program that links the counting allocator has every unaligned global
// allocation function replaced by one that counts its calls, on every
// thread. Tests and benchmarks read the count before and after the work they
// check, so a pass that must not allocate is proven not to.

#include <cstddef>

namespace talvo::testing {

std::size_t allocationCount();

}  // namespace talvo::testing
